// An asynchronous mutual-exclusion lock for coroutines.
//
//   auto guard = co_await mutex.lock();   // suspends the coroutine, never the thread
//
// Waiters are served first come, first served; a release hands the lock straight to the next waiter. The guard
// releases on destruction and may be released on any thread. A wait can be cancelled (with_timeout, or any
// per-operation cancellation): the waiter leaves the queue holding nothing. Usable from every thread of the
// runtime; try_lock also from threads outside it.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "core/async_wait.h"
#include "core/runtime.h"

namespace tovik::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return core_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Releases early; the destructor then does nothing.
    void unlock() {
      if (auto core = std::move(core_)) core->release(detail::LockCore::Mode::exclusive);
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::LockCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::LockCore> core_;
  };

  AsyncMutex() : core_(std::make_shared<detail::LockCore>(std::numeric_limits<std::size_t>::max())) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Throws operation_aborted when the wait is cancelled.
  Task<Guard> lock() { return acquire(core_); }

  // Takes the lock only when it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    if (!core_->try_acquire(detail::LockCore::Mode::exclusive)) return std::nullopt;
    return Guard(core_);
  }

  bool locked() const { return core_->writer(); }
  std::size_t waiting() const { return core_->waiting(); }

 private:
  static Task<Guard> acquire(std::shared_ptr<detail::LockCore> core) {
    if (!core->try_acquire(detail::LockCore::Mode::exclusive))
      co_await core->async_acquire(detail::LockCore::Mode::exclusive, asio::use_awaitable);
    co_return Guard(std::move(core));
  }

  std::shared_ptr<detail::LockCore> core_;
};

}  // namespace tovik::rt
