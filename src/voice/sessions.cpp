/*
 * Carries commands from their callers to a session's task in two parts: the item goes into a
 * locked mailbox under a running number, and the number goes through a bounded channel. The
 * receiver turns a number back into its item with take(). A process-wide map under an async lock
 * gives callers the sending end by session id.
 */
#include "voice/sessions.h"

#include <map>

#include "core/async_mutex.h"

namespace tovik::voice {
namespace {

struct Registry {
  rt::AsyncMutex lock;
  std::map<std::string, SessionSender, std::less<>> sessions;
};

// Made on first use, kept until the process ends.
Registry& realtime_sessions() {
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

std::pair<SessionSender, SessionReceiver> new_session_queue() {
  auto box = std::make_shared<SessionMailbox>();
  auto [tx, rx] = rt::mpsc::bounded<std::uint64_t>(kSessionQueueCapacity);
  return {SessionSender(box, std::move(tx)), SessionReceiver(box, std::move(rx))};
}

rt::Task<bool> SessionSender::send(RealtimeSessionCommand& command) {
  if (!box_) co_return false;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(box_->mutex);
    if (box_->closed) co_return false;
    // The item is stored before its number is queued, so whoever receives the number can find it.
    // Senders waiting for room thus have items in the mailbox beyond the queue's 64.
    number = box_->next++;
    box_->items.emplace(number, std::move(command));
  }
  bool queued = false;
  try {
    // The mutex is not held here, since the wait for room may suspend the coroutine.
    queued = co_await tx_.send(number);
  } catch (...) {
    std::lock_guard lock(box_->mutex);
    box_->items.erase(number);
    throw;
  }
  if (!queued) {
    std::lock_guard lock(box_->mutex);
    // The number never got through, so its item goes too; this does nothing if close() has already
    // taken it.
    box_->items.erase(number);
  }
  co_return queued;
}

std::optional<RealtimeSessionCommand> SessionReceiver::take(std::uint64_t number) {
  if (!box_) return std::nullopt;
  std::lock_guard lock(box_->mutex);
  auto it = box_->items.find(number);
  if (it == box_->items.end()) return std::nullopt;
  std::optional<RealtimeSessionCommand> out(std::move(it->second));
  box_->items.erase(it);
  return out;
}

std::vector<RealtimeSessionCommand> SessionReceiver::close() {
  std::vector<RealtimeSessionCommand> queued;
  if (!box_) return queued;
  std::map<std::uint64_t, RealtimeSessionCommand> left;
  {
    std::lock_guard lock(box_->mutex);
    box_->closed = true;
    // Swapped out under the lock, so the items are moved on without holding up senders.
    left.swap(box_->items);
  }
  rx_ = rt::mpsc::Receiver<std::uint64_t>();
  // Makes a second close(), such as the destructor's, return nothing.
  box_.reset();
  queued.reserve(left.size());
  for (auto& [number, item] : left) queued.push_back(std::move(item));
  return queued;
}

rt::Task<void> insert_realtime_session(std::string session_id, SessionSender sender) {
  auto& registry = realtime_sessions();
  auto guard = co_await registry.lock.lock();
  // An entry already under this id is replaced.
  registry.sessions.insert_or_assign(std::move(session_id), std::move(sender));
}

rt::Task<Result<SessionSender>> find_realtime_session(const std::string& session_id) {
  auto& registry = realtime_sessions();
  auto guard = co_await registry.lock.lock();
  auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end()) co_return fail("realtime voice session is not active");
  co_return it->second;
}

rt::Task<std::optional<SessionSender>> remove_realtime_session(const std::string& session_id) {
  std::optional<SessionSender> removed;
  auto& registry = realtime_sessions();
  auto guard = co_await registry.lock.lock();
  if (auto it = registry.sessions.find(session_id); it != registry.sessions.end()) {
    removed.emplace(std::move(it->second));
    registry.sessions.erase(it);
  }
  co_return removed;
}

}  // namespace tovik::voice
