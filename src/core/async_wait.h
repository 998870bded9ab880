// Plumbing shared by the asynchronous locks and channels: parked completion handlers, their completion, and
// their cancellation.
//
// A waiting coroutine parks its completion handler in the owner's queue (under the owner's own small mutex) and
// is later completed by posting the handler to its own executor, never inline, so that a waker never runs the
// woken coroutine on its own stack. A per-operation cancellation (such as the one with_timeout sends) removes
// the parked handler and completes it with operation_aborted; the cancellation handler holds the owner weakly
// and finds the waiter by its id, so it is harmless after the wait has ended or the owner is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace tovik::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A parked completion handler of signature void(error_code), of any type. Completing it posts it to its own
// associated executor (the awaiting coroutine's), so that the waker never runs it inline.
class WaitHandler {
 public:
  WaitHandler() = default;
  template <typename Handler>
  explicit WaitHandler(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  void post(error_code ec) && {
    if (auto impl = std::move(impl_)) impl->post(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(error_code ec) = 0;
  };
  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post(error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, asio::append(std::move(handler), ec));
    }
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

// Completes h with ec on h's own executor, later.
inline void complete_later(WaitHandler h, error_code ec) { std::move(h).post(ec); }

inline void complete_all_later(std::vector<WaitHandler>& handlers, error_code ec) {
  for (auto& h : handlers) complete_later(std::move(h), ec);
  handlers.clear();
}

// Installed in a waiter's cancellation slot; Owner has cancel_waiter(id).
template <typename Owner>
struct CancelWaiter {
  std::weak_ptr<Owner> owner;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto o = owner.lock()) o->cancel_waiter(id);
  }
};

template <typename Owner>
void watch_cancellation(asio::cancellation_slot slot, const std::shared_ptr<Owner>& owner, std::uint64_t id) {
  if (slot.is_connected()) slot.template emplace<CancelWaiter<Owner>>(CancelWaiter<Owner>{owner, id});
}

// The state of one asynchronous lock: shared holders, an exclusive holder, and the waiters in arrival order.
// A waiter is granted only from the front of the queue, so a waiting writer holds back the readers that came
// after it, and a lock is never taken past someone who waits for it. Ownership passes to a woken waiter before
// it runs, so a release can never be lost between the waker and the woken.
class LockCore : public std::enable_shared_from_this<LockCore> {
 public:
  enum class Mode { shared, exclusive };

  explicit LockCore(std::size_t max_readers) : max_readers_(max_readers == 0 ? 1 : max_readers) {}

  // Takes the lock at once when nobody holds it against mode and nobody waits.
  bool try_acquire(Mode mode);
  void release(Mode mode);

  // Waits for the lock; completes with success once it is held in mode, or with operation_aborted when the
  // wait is cancelled (then nothing is held).
  template <typename Token>
  auto async_acquire(Mode mode, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<LockCore> self, Mode m) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          self->enqueue(m, WaitHandler(std::move(handler)), slot);
        },
        token, shared_from_this(), mode);
  }

  void cancel_waiter(std::uint64_t id);

  // Observations for tests and diagnostics.
  std::size_t readers() const;
  bool writer() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    Mode mode;
    WaitHandler handler;
  };

  bool free_for(Mode mode) const;
  void take(Mode mode);
  // Moves the handlers of the waiters that may now hold the lock into out, in queue order.
  void grant(std::vector<WaitHandler>& out);
  void enqueue(Mode mode, WaitHandler handler, asio::cancellation_slot slot);

  mutable std::mutex mutex_;
  const std::size_t max_readers_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;  // by id: arrival order
};

}  // namespace tovik::rt::detail
