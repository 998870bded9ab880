// The requests of one adapter that wait for their answers: request id -> one-shot reply slot, behind an
// asynchronous lock held only for one insertion or one removal. Shared by the client and its output reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/async_mutex.h"
#include "core/channel.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::acp {

// What a waiting request receives: the answer's result (null when it had none), or an error whose message is the
// adapter-error text.
using AcpReply = Result<nlohmann::json>;

class PendingRequests {
 public:
  // Registers id and answers the receiving end of its slot. A request that waits without a time limit, registered
  // after the adapter's output has ended, gets a slot that is already discarded: no answer can come for it.
  rt::Task<rt::oneshot::Receiver<AcpReply>> insert(std::uint64_t id, bool waits_without_limit);
  // Removes the slot of id; none when id is not waiting.
  rt::Task<std::optional<rt::oneshot::Sender<AcpReply>>> take(std::uint64_t id);
  // The adapter's output has ended: the slots of requests that wait without a time limit are discarded, so those
  // requests end at once instead of waiting for an answer that cannot come. Requests with a deadline stay.
  rt::Task<void> close_output();

  // Without the lock; for tests and benchmarks.
  std::size_t size_unlocked() const { return entries_.size(); }

 private:
  struct Entry {
    rt::oneshot::Sender<AcpReply> slot;
    bool waits_without_limit = false;
  };
  rt::AsyncMutex lock_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  bool output_closed_ = false;
};

}  // namespace tovik::acp
