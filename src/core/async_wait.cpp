/*
 * Keeps the state of one read-write lock under a single mutex. A release or a cancellation first
 * gives up its own claim, then runs grant, which hands the lock to waiters from the front of the
 * queue. Their handlers are collected under the mutex and posted after it is unlocked.
 */
#include "core/async_wait.h"

namespace tovik::rt::detail {

bool LockCore::free_for(Mode mode) const {
  if (mode == Mode::exclusive) return !writer_ && readers_ == 0;
  return !writer_ && readers_ < max_readers_;
}

void LockCore::take(Mode mode) {
  if (mode == Mode::exclusive) writer_ = true;
  else ++readers_;
}

bool LockCore::try_acquire(Mode mode) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || !free_for(mode)) return false;
  take(mode);
  return true;
}

void LockCore::release(Mode mode) {
  std::vector<WaitHandler> woken;
  {
    std::lock_guard lock(mutex_);
    if (mode == Mode::exclusive) writer_ = false;
    else if (readers_ > 0) --readers_;
    grant(woken);
  }
  complete_all_later(woken, {});
}

void LockCore::grant(std::vector<WaitHandler>& out) {
  while (!waiters_.empty()) {
    auto it = waiters_.begin();
    // Stops at the first waiter that does not fit, even if later ones would: on a free lock
    // without a reader limit, a queue of read, read, write, read lets in two readers and keeps the
    // rest.
    if (!free_for(it->second.mode)) return;
    take(it->second.mode);
    out.push_back(std::move(it->second.handler));
    waiters_.erase(it);
  }
}

void LockCore::enqueue(Mode mode, WaitHandler handler, asio::cancellation_slot slot) {
  {
    std::lock_guard lock(mutex_);
    // Checked again because the lock may have come free since the caller's failed try_acquire;
    // parking then could leave no release to wake this waiter.
    if (waiters_.empty() && free_for(mode)) {
      take(mode);
    } else {
      const std::uint64_t id = next_id_++;
      waiters_.emplace(id, Waiter{mode, std::move(handler)});
      watch_cancellation(slot, shared_from_this(), id);
      return;
    }
  }
  complete_later(std::move(handler), {});
}

// Cancellation and grant compete for the map entry, and whichever removes it completes the
// handler, so it completes once. If the grant came first, the wait succeeds.
void LockCore::cancel_waiter(std::uint64_t id) {
  WaitHandler cancelled;
  std::vector<WaitHandler> woken;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;  // already granted
    cancelled = std::move(it->second.handler);
    waiters_.erase(it);
    // The cancelled waiter may have been the one holding back those behind it.
    grant(woken);
  }
  complete_later(std::move(cancelled), asio::error::operation_aborted);
  complete_all_later(woken, {});
}

std::size_t LockCore::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool LockCore::writer() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

std::size_t LockCore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace tovik::rt::detail
