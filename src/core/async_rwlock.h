// An asynchronous read-write lock for coroutines.
//
//   auto r = co_await lock.lock_shared();   // any number of readers at once (up to max_readers)
//   auto w = co_await lock.lock();          // one writer alone
//
// First come, first served: a waiting writer holds back the readers that arrive after it, and the readers
// queued together behind a writer are let in together when it leaves. Releases hand the lock straight to the
// waiters, so no wake-up is lost. Guards release on destruction, on any thread. A wait can be cancelled
// (with_timeout, or any per-operation cancellation): the waiter leaves the queue holding nothing, and those it
// held back are let in if they now may.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "core/async_wait.h"
#include "core/runtime.h"

namespace tovik::rt {

class AsyncRwLock {
  using Mode = detail::LockCore::Mode;

  template <Mode M>
  class BasicGuard {
   public:
    BasicGuard() = default;
    BasicGuard(BasicGuard&& other) noexcept : core_(std::move(other.core_)) {}
    BasicGuard& operator=(BasicGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    BasicGuard(const BasicGuard&) = delete;
    BasicGuard& operator=(const BasicGuard&) = delete;
    ~BasicGuard() { unlock(); }

    bool owns_lock() const { return core_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock() {
      if (auto core = std::move(core_)) core->release(M);
    }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(std::shared_ptr<detail::LockCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::LockCore> core_;
  };

 public:
  using ReadGuard = BasicGuard<Mode::shared>;
  using WriteGuard = BasicGuard<Mode::exclusive>;

  static constexpr std::size_t kNoReaderLimit = std::numeric_limits<std::size_t>::max();

  explicit AsyncRwLock(std::size_t max_readers = kNoReaderLimit)
      : core_(std::make_shared<detail::LockCore>(max_readers)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits for shared (read) access. Throws operation_aborted when the wait is cancelled.
  Task<ReadGuard> lock_shared() { return acquire<Mode::shared>(core_); }
  // Waits for exclusive (write) access. Throws operation_aborted when the wait is cancelled.
  Task<WriteGuard> lock() { return acquire<Mode::exclusive>(core_); }

  // Take the lock only when that is possible at once and nobody waits for it.
  std::optional<ReadGuard> try_lock_shared() { return try_acquire<Mode::shared>(); }
  std::optional<WriteGuard> try_lock() { return try_acquire<Mode::exclusive>(); }

  std::size_t readers() const { return core_->readers(); }
  bool write_locked() const { return core_->writer(); }
  std::size_t waiting() const { return core_->waiting(); }

 private:
  template <Mode M>
  static Task<BasicGuard<M>> acquire(std::shared_ptr<detail::LockCore> core) {
    if (!core->try_acquire(M)) co_await core->async_acquire(M, asio::use_awaitable);
    co_return BasicGuard<M>(std::move(core));
  }

  template <Mode M>
  std::optional<BasicGuard<M>> try_acquire() {
    if (!core_->try_acquire(M)) return std::nullopt;
    return BasicGuard<M>(core_);
  }

  std::shared_ptr<detail::LockCore> core_;
};

}  // namespace tovik::rt
