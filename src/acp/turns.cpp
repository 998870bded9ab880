/*
 * Keeps a registry of the turns still waiting for an answer and asks their adapters to cancel
 * them. A caller registers a turn with hold and keeps the handle; its destruction removes the
 * entry. Cancelling walks the snapshot that now returns, so the mutex is not held across a send,
 * and it leaves the entries for their handles to remove.
 */
#include "acp/turns.h"

#include <set>

#include "core/log.h"

namespace tovik::acp {

TurnsUnderWay::Held::~Held() {
  // A default-made or moved-from handle has no owner, so moving a handle does not end its turn.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->turns_.erase(key_);
}

TurnsUnderWay::Held TurnsUnderWay::hold(std::shared_ptr<TurnsUnderWay> self, std::weak_ptr<AcpClient> client,
                                        std::string session_id) {
  std::uint64_t key = 0;
  {
    std::lock_guard lock(self->mutex_);
    // Keys only grow, so the map's key order is the order of registration, which now relies on.
    key = self->next_++;
    self->turns_.emplace(key, std::make_pair(std::move(client), std::move(session_id)));
  }
  return Held(std::move(self), key);
}

std::vector<std::pair<std::shared_ptr<AcpClient>, std::string>> TurnsUnderWay::now() const {
  std::vector<std::pair<std::shared_ptr<AcpClient>, std::string>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [key, turn] : turns_)
    if (auto client = turn.first.lock()) out.emplace_back(std::move(client), turn.second);
  return out;
}

std::shared_ptr<TurnsUnderWay> turns_under_way(shell::Shell& shell) {
  // Two first users at once: one value is kept, and both get it.
  shell.managed().manage(std::make_shared<TurnsUnderWay>());
  return shell.managed().get<TurnsUnderWay>();
}

rt::Task<std::size_t> cancel_turns_under_way(shell::Shell& shell) {
  std::size_t sent = 0;
  std::set<std::pair<const AcpClient*, std::string>> done;
  for (auto& [client, session_id] : turns_under_way(shell)->now()) {
    // Two prompts of one session on one adapter share a cancel; the same session id on another
    // adapter gets its own.
    if (!done.emplace(client.get(), session_id).second) continue;
    std::string method = "session/cancel";
    nlohmann::ordered_json params{{"sessionId", session_id}};
    auto r = co_await send_notification(client, std::move(method), std::move(params));
    if (!r) {
      log::warn(kClientLogTarget, "turn not cancelled", {{"session", session_id}, {"error", r.error()}});
      continue;
    }
    ++sent;
    log::info(kClientLogTarget, "turn cancelled: nobody sees its answer", {{"session", session_id}});
  }
  co_return sent;
}

}  // namespace tovik::acp
