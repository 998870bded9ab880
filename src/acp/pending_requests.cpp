#include "acp/pending_requests.h"

#include <vector>

namespace tovik::acp {

rt::Task<rt::oneshot::Receiver<AcpReply>> PendingRequests::insert(std::uint64_t id, bool waits_without_limit) {
  auto [tx, rx] = rt::oneshot::channel<AcpReply>();
  {
    auto guard = co_await lock_.lock();
    if (!(output_closed_ && waits_without_limit)) entries_[id] = Entry{std::move(tx), waits_without_limit};
  }
  co_return std::move(rx);  // tx, when not registered, is discarded here
}

rt::Task<std::optional<rt::oneshot::Sender<AcpReply>>> PendingRequests::take(std::uint64_t id) {
  auto guard = co_await lock_.lock();
  auto it = entries_.find(id);
  if (it == entries_.end()) co_return std::nullopt;
  auto slot = std::move(it->second.slot);
  entries_.erase(it);
  co_return std::optional<rt::oneshot::Sender<AcpReply>>(std::move(slot));
}

rt::Task<void> PendingRequests::close_output() {
  std::vector<rt::oneshot::Sender<AcpReply>> discarded;
  {
    auto guard = co_await lock_.lock();
    output_closed_ = true;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.waits_without_limit) {
        discarded.push_back(std::move(it->second.slot));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The slots are dropped after the lock is released; their requests wake with "response channel dropped".
}

}  // namespace tovik::acp
