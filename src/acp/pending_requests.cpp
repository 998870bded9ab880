#include "acp/pending_requests.h"

#include <vector>

namespace tovik::acp {

rt::Task<rt::oneshot::Receiver<AcpReply>> PendingRequests::insert(std::uint64_t id) {
  auto [tx, rx] = rt::oneshot::channel<AcpReply>();
  {
    auto guard = co_await lock_.lock();
    if (!closed_.load(std::memory_order_relaxed)) entries_[id] = std::move(tx);
  }
  co_return std::move(rx);  // tx, when not registered, is discarded here
}

rt::Task<std::optional<rt::oneshot::Sender<AcpReply>>> PendingRequests::take(std::uint64_t id) {
  auto guard = co_await lock_.lock();
  auto it = entries_.find(id);
  if (it == entries_.end()) co_return std::nullopt;
  auto slot = std::move(it->second);
  entries_.erase(it);
  co_return std::optional<rt::oneshot::Sender<AcpReply>>(std::move(slot));
}

std::string PendingRequests::reason() const {
  std::lock_guard lock(reason_mutex_);
  return reason_;
}

rt::Task<void> PendingRequests::close(std::string reason) {
  std::unordered_map<std::uint64_t, rt::oneshot::Sender<AcpReply>> discarded;
  {
    auto guard = co_await lock_.lock();
    if (!closed_.load(std::memory_order_relaxed)) {
      // Before the flag: whoever sees the table closed finds its reason.
      std::lock_guard lock(reason_mutex_);
      reason_ = std::move(reason);
    }
    closed_.store(true, std::memory_order_release);
    discarded.swap(entries_);
  }
  // The slots are dropped after the lock is released; their requests wake with "response channel dropped".
}

}  // namespace tovik::acp
