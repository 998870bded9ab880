// Helpers for tests of coroutine code: run a task on a runtime and wait for it from the test thread, and let the
// other handlers of a strand run until a condition holds.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.h"

namespace tovik::test {

namespace detail {

template <typename T>
rt::Task<void> fulfil(rt::Task<T> task, std::promise<T>& promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

// Runs task on ex and blocks the calling (test) thread until it ends; answers its value or rethrows.
template <typename T>
T block_on(const rt::Executor& ex, rt::Task<T> task) {
  std::promise<T> promise;
  auto done = promise.get_future();
  boost::asio::co_spawn(ex, detail::fulfil(std::move(task), promise), boost::asio::detached);
  return done.get();
}

// Yields to the other handlers of the calling coroutine's executor until done() holds. On a strand, everything
// queued before the call runs first, so this settles the strand without waiting for any time.
inline rt::Task<void> settle(std::function<bool()> done) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (!done()) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

}  // namespace tovik::test
