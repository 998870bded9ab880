// The requests of one adapter that wait for their answers: request id -> one-shot reply slot, behind an
// asynchronous lock held only for one insertion or one removal. Shared by the client and its output reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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
  // Registers id and answers the receiving end of its slot. A request registered after the table was closed gets a
  // slot that is already discarded: no answer can come for it.
  rt::Task<rt::oneshot::Receiver<AcpReply>> insert(std::uint64_t id);
  // Removes the slot of id; none when id is not waiting.
  rt::Task<std::optional<rt::oneshot::Sender<AcpReply>>> take(std::uint64_t id);
  // No answer can come any more (the adapter's output has ended, or the adapter is being stopped): every slot is
  // discarded, so each waiting request ends at once, and so does every request registered later. reason says why
  // in a sentence ("The agent was stopped."); the first close's reason stays.
  rt::Task<void> close(std::string reason = {});
  // True once close() has run.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The first close's reason; empty before a close, or when it gave none.
  std::string reason() const;

  // Without the lock; for tests and benchmarks.
  std::size_t size_unlocked() const { return entries_.size(); }

 private:
  rt::AsyncMutex lock_;
  std::unordered_map<std::uint64_t, rt::oneshot::Sender<AcpReply>> entries_;
  std::atomic<bool> closed_{false};  // written under lock_
  mutable std::mutex reason_mutex_;
  std::string reason_;
};

}  // namespace tovik::acp
