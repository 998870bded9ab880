// Channels between coroutines and threads.
//
// oneshot: one value from one sender to one receiver.
//   auto [tx, rx] = oneshot::channel<Reply>();
//   tx.send(reply);                       // any thread; false when the receiver is gone
//   std::optional<Reply> r = co_await rx.recv();   // nullopt: the sender was dropped without sending
//
// mpsc: many senders (copy the sender), one receiver, values in the order each sender sent them.
//   auto [tx, rx] = mpsc::bounded<Event>(64);      // or mpsc::unbounded<Event>()
//   co_await tx.send(ev);                 // waits for room when full; false when the receiver is gone
//   tx.try_send(ev);                      // never waits (any thread): sent, full or closed
//   tx.try_send_all(evs);                 // as many as there is room for, under one lock, with one wake-up
//   while (auto ev = co_await rx.recv()) ...       // nullopt once every sender is gone and all is read
//   for (auto evs = co_await rx.recv_all(); !evs.empty(); evs = co_await rx.recv_all()) ...  // all queued at once
//
// Waits can be cancelled (with_timeout, or any per-operation cancellation): a cancelled recv takes nothing; a
// cancelled send drops its value. A receiver is used by one coroutine at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>

#include "core/async_wait.h"
#include "core/runtime.h"

namespace tovik::rt {

enum class SendStatus { sent, full, closed };

namespace oneshot {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

using rt::detail::error_code;
using rt::detail::WaitHandler;

template <typename T>
struct State : std::enable_shared_from_this<State<T>> {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitHandler waiter;
  std::uint64_t waiter_id = 0;
  std::uint64_t next_id = 0;

  // Completes when a value is there or the sender is gone.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<State> self) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          WaitHandler h(std::move(handler));
          error_code ec;
          {
            std::lock_guard lock(self->mutex);
            if (!self->value && self->sender_alive) {
              if (!self->waiter) {
                self->waiter_id = self->next_id++;
                self->waiter = std::move(h);
                rt::detail::watch_cancellation(slot, self, self->waiter_id);
                return;
              }
              ec = asio::error::already_started;  // a second concurrent recv
            }
          }
          rt::detail::complete_later(std::move(h), ec);
        },
        token, this->shared_from_this());
  }

  void cancel_waiter(std::uint64_t id) {
    WaitHandler h;
    {
      std::lock_guard lock(mutex);
      if (!waiter || waiter_id != id) return;
      h = std::move(waiter);
    }
    rt::detail::complete_later(std::move(h), asio::error::operation_aborted);
  }

  // The sender's end: stores the value (when given and wanted) and wakes the receiver.
  bool finish(std::optional<T> v) {
    WaitHandler h;
    bool delivered = false;
    {
      std::lock_guard lock(mutex);
      sender_alive = false;
      if (v && receiver_alive) {
        value = std::move(v);
        delivered = true;
      }
      h = std::move(waiter);
    }
    if (h) rt::detail::complete_later(std::move(h), {});
    return delivered;
  }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { drop(); }

  // Sends the value and gives up the sender. False when the receiver is gone (the value is dropped) or the
  // sender was already used.
  bool send(T value) {
    auto st = std::move(state_);
    if (!st) return false;
    return st->finish(std::optional<T>(std::move(value)));
  }

  bool valid() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> st) : state_(std::move(st)) {}

  void drop() {
    if (auto st = std::move(state_)) st->finish(std::nullopt);
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // Waits for the value; nullopt when the sender was dropped without sending (or the value was taken before).
  // Throws operation_aborted when the wait is cancelled; the value, if it comes later, stays for the next recv.
  Task<std::optional<T>> recv() { return receive(state_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : state_(std::move(st)) {}

  static Task<std::optional<T>> receive(std::shared_ptr<detail::State<T>> st) {
    if (!st) co_return std::nullopt;
    while (true) {
      std::optional<T> out;
      bool closed = false;
      {
        std::lock_guard lock(st->mutex);
        if (st->value) {
          out = std::move(st->value);
          st->value.reset();
        } else {
          closed = !st->sender_alive;
        }
      }
      if (out || closed) co_return out;
      co_await st->async_wait(asio::use_awaitable);
    }
  }

  void drop() {
    auto st = std::move(state_);
    if (!st) return;
    std::optional<T> unread;
    {
      std::lock_guard lock(st->mutex);
      st->receiver_alive = false;
      unread = std::move(st->value);
    }
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace oneshot

namespace mpsc {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

using rt::detail::error_code;
using rt::detail::WaitHandler;

// A send that waits for room: its value and its handler, in arrival order.
template <typename T>
struct PendingSend {
  T value;
  WaitHandler handler;
};

template <typename T>
struct State : std::enable_shared_from_this<State<T>> {
  explicit State(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;  // most values queued at once
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitHandler receiver;
  std::uint64_t receiver_id = 0;
  std::map<std::uint64_t, PendingSend<T>> pending;
  std::uint64_t next_id = 0;

  // With the mutex held: the parked receiver's handler, to complete after unlocking.
  WaitHandler take_receiver() { return std::move(receiver); }

  bool room() const { return pending.empty() && queue.size() < capacity; }

  // Pushes value (moving it only when sent).
  SendStatus try_push(T& value) {
    WaitHandler wake;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return SendStatus::closed;
      if (!room()) return SendStatus::full;
      queue.push_back(std::move(value));
      wake = take_receiver();
    }
    if (wake) rt::detail::complete_later(std::move(wake), {});
    return SendStatus::sent;
  }

  // Completes with success once value is queued, with broken_pipe when the receiver is gone.
  template <typename Token>
  auto async_send(T value, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<State> self, T v) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          WaitHandler h(std::move(handler));
          WaitHandler wake;
          error_code ec;
          {
            std::lock_guard lock(self->mutex);
            if (!self->receiver_alive) {
              ec = asio::error::broken_pipe;
            } else if (self->room()) {
              self->queue.push_back(std::move(v));
              wake = self->take_receiver();
            } else {
              const std::uint64_t id = self->next_id++;
              self->pending.emplace(id, PendingSend<T>{std::move(v), std::move(h)});
              rt::detail::watch_cancellation(slot, self, id);
              return;
            }
          }
          if (wake) rt::detail::complete_later(std::move(wake), {});
          rt::detail::complete_later(std::move(h), ec);
        },
        token, this->shared_from_this(), std::move(value));
  }

  // Pushes the values in order while there is room (moving only those sent); answers how many were sent.
  std::size_t try_push_all(std::vector<T>& values) {
    WaitHandler wake;
    std::size_t sent = 0;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return 0;
      while (sent < values.size() && room()) queue.push_back(std::move(values[sent++]));
      if (sent > 0) wake = take_receiver();
    }
    if (wake) rt::detail::complete_later(std::move(wake), {});
    return sent;
  }

  // Completes when a value is there or the channel is closed.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<State> self) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          WaitHandler h(std::move(handler));
          error_code ec;
          {
            std::lock_guard lock(self->mutex);
            if (self->queue.empty() && !self->closed()) {
              if (!self->receiver) {
                self->receiver_id = self->next_id++;
                self->receiver = std::move(h);
                rt::detail::watch_cancellation(slot, self, self->receiver_id);
                return;
              }
              ec = asio::error::already_started;  // a second concurrent recv
            }
          }
          rt::detail::complete_later(std::move(h), ec);
        },
        token, this->shared_from_this());
  }

  // With the mutex held: no value can come any more (every sender is gone and none waits to send).
  bool closed() const { return senders == 0 && pending.empty(); }

  // With the mutex held: lets the oldest waiting sends into the room there is; their handlers go to admitted, to be
  // completed after unlocking.
  void admit_waiting_sends(std::vector<WaitHandler>& admitted) {
    while (queue.size() < capacity && !pending.empty()) {
      auto it = pending.begin();
      queue.push_back(std::move(it->second.value));
      admitted.push_back(std::move(it->second.handler));
      pending.erase(it);
    }
  }

  // Takes the oldest value, letting the oldest waiting sends into the room it leaves.
  std::optional<T> pop(bool& closed_out) {
    std::optional<T> out;
    std::vector<WaitHandler> admitted;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) {
        closed_out = closed();
        return std::nullopt;
      }
      out.emplace(std::move(queue.front()));
      queue.pop_front();
      admit_waiting_sends(admitted);
    }
    rt::detail::complete_all_later(admitted, {});
    closed_out = false;
    return out;
  }

  // Takes every queued value, letting as many waiting sends in as the room allows (they are taken next time).
  std::vector<T> pop_all(bool& closed_out) {
    std::vector<T> out;
    std::vector<WaitHandler> admitted;
    {
      std::lock_guard lock(mutex);
      closed_out = queue.empty() && closed();
      // Moved out rather than swapped: the queue keeps its own storage for the next values.
      out.reserve(queue.size());
      for (auto& value : queue) out.push_back(std::move(value));
      queue.clear();
      admit_waiting_sends(admitted);
    }
    rt::detail::complete_all_later(admitted, {});
    return out;
  }

  void cancel_waiter(std::uint64_t id) {
    WaitHandler h;
    WaitHandler wake;
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex);
      if (receiver && receiver_id == id) {
        h = std::move(receiver);
      } else if (auto it = pending.find(id); it != pending.end()) {
        h = std::move(it->second.handler);
        dropped.emplace(std::move(it->second.value));
        pending.erase(it);
        // The last waiting send of a channel without senders: the receiver learns it is closed.
        if (closed()) wake = take_receiver();
      } else {
        return;
      }
    }
    rt::detail::complete_later(std::move(h), asio::error::operation_aborted);
    if (wake) rt::detail::complete_later(std::move(wake), {});
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void remove_sender() {
    WaitHandler wake;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0 && pending.empty()) wake = take_receiver();
    }
    if (wake) rt::detail::complete_later(std::move(wake), {});
  }

  void close_receiver() {
    std::deque<T> unread;
    std::map<std::uint64_t, PendingSend<T>> refused;
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      unread.swap(queue);
      refused.swap(pending);
    }
    for (auto& [id, p] : refused) rt::detail::complete_later(std::move(p.handler), asio::error::broken_pipe);
  }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Sends value, waiting for room in a bounded channel. True once it is queued; false when the receiver is gone
  // (the value is dropped). Throws operation_aborted when the wait is cancelled (the value is dropped).
  Task<bool> send(T value) { return deliver(state_, std::move(value)); }

  // Sends value without waiting; on full or closed the value is dropped.
  SendStatus try_send(T value) {
    if (!state_) return SendStatus::closed;
    return state_->try_push(value);
  }

  // Sends the values in order without waiting, under one lock and with one wake-up of the receiver, as many as
  // there is room for; answers how many were sent (none when the receiver is gone). The sent values are moved
  // out; values stays as long as it was.
  std::size_t try_send_all(std::vector<T>& values) {
    if (!state_) return 0;
    return state_->try_push_all(values);
  }

  bool valid() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : state_(std::move(st)) {}

  static Task<bool> deliver(std::shared_ptr<detail::State<T>> st, T value) {
    if (!st) co_return false;
    switch (st->try_push(value)) {
      case SendStatus::sent:
        co_return true;
      case SendStatus::closed:
        co_return false;
      case SendStatus::full:
        break;
    }
    auto [ec] = co_await st->async_send(std::move(value), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return true;
    if (ec == asio::error::broken_pipe) co_return false;
    throw boost::system::system_error(ec);
  }

  void drop() {
    if (auto st = std::move(state_)) st->remove_sender();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // Waits for the next value; nullopt once every sender is gone and every value has been read. Throws
  // operation_aborted when the wait is cancelled (nothing is taken).
  Task<std::optional<T>> recv() { return receive(state_); }

  // Waits for a value, then takes every value queued, oldest first; empty once every sender is gone and every
  // value has been read. One wake-up and one lock for what a sender queued meanwhile. Cancellation as recv.
  Task<std::vector<T>> recv_all() { return receive_all(state_); }

  // The next value if one is queued, without waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    bool closed = false;
    return state_->pop(closed);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : state_(std::move(st)) {}

  static Task<std::optional<T>> receive(std::shared_ptr<detail::State<T>> st) {
    if (!st) co_return std::nullopt;
    while (true) {
      bool closed = false;
      if (auto v = st->pop(closed)) co_return v;
      if (closed) co_return std::nullopt;
      co_await st->async_wait(asio::use_awaitable);
    }
  }

  static Task<std::vector<T>> receive_all(std::shared_ptr<detail::State<T>> st) {
    if (!st) co_return std::vector<T>{};
    while (true) {
      bool closed = false;
      auto values = st->pop_all(closed);
      if (!values.empty() || closed) co_return values;
      co_await st->async_wait(asio::use_awaitable);
    }
  }

  void drop() {
    if (auto st = std::move(state_)) st->close_receiver();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel that holds at most capacity values (at least 1); senders wait for room.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a bounded channel needs a capacity of at least 1");
  return make_channel<T>(capacity);
}

// A channel without a limit; sends never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace mpsc
}  // namespace tovik::rt
