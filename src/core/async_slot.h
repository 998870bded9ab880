// A value behind its own asynchronous read-write lock: many readers or one writer, served in arrival order.
//
//   auto status = co_await slot.read();    // const access while the guard lives
//   auto child = co_await slot.write();    // exclusive access
//   *child = std::nullopt;
#pragma once

#include <optional>
#include <utility>

#include "core/async_rwlock.h"

namespace tovik::rt {

template <typename T>
class RwSlot {
 public:
  template <typename Guard, typename V>
  class Access {
   public:
    Access(Guard guard, V* value) : guard_(std::move(guard)), value_(value) {}
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    Guard guard_;
    V* value_;
  };
  using ReadAccess = Access<AsyncRwLock::ReadGuard, const T>;
  using WriteAccess = Access<AsyncRwLock::WriteGuard, T>;

  RwSlot() = default;
  explicit RwSlot(T value) : value_(std::move(value)) {}
  RwSlot(const RwSlot&) = delete;
  RwSlot& operator=(const RwSlot&) = delete;

  Task<ReadAccess> read() { co_return ReadAccess(co_await lock_.lock_shared(), &value_); }
  Task<WriteAccess> write() { co_return WriteAccess(co_await lock_.lock(), &value_); }
  std::optional<ReadAccess> try_read() {
    if (auto g = lock_.try_lock_shared()) return ReadAccess(std::move(*g), &value_);
    return std::nullopt;
  }
  std::optional<WriteAccess> try_write() {
    if (auto g = lock_.try_lock()) return WriteAccess(std::move(*g), &value_);
    return std::nullopt;
  }

  // A copy of the value, taken under the read lock.
  Task<T> get() {
    auto r = co_await read();
    co_return *r;
  }
  // Replaces the value under the write lock.
  Task<void> set(T value) {
    auto w = co_await write();
    *w = std::move(value);
  }

 private:
  AsyncRwLock lock_;
  T value_{};
};

}  // namespace tovik::rt
