// The asynchronous runtime: one io_context run by a pool of worker threads, and a separate pool for blocking
// work.
//
// Asynchronous commands and background tasks are coroutines (Task<T>) on the io_context. Blocking work (libcurl,
// big file work, libarchive, waits on processes) goes to the blocking pool through run_blocking() and is awaited;
// it never holds a worker thread. Detached tasks are started with spawn(); an exception that escapes one is
// handed to the runtime's error hook and never ends the process.
//
// Threading: a Runtime may be used from any thread. Runtime::global() is the process-wide runtime, made on first
// use; tests make private ones. Destroying a runtime stops it, joins its threads and destroys every task still
// waiting (their destructors run; nothing is resumed).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tovik::rt {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

// Receives the description of an exception that escaped a detached task or a handler.
using ErrorHook = std::function<void(std::string_view message)>;

// The text of an exception: what() for standard exceptions, a fixed text otherwise.
std::string describe_exception(std::exception_ptr error);

struct RuntimeOptions {
  // Worker threads that run the io_context; 0 means the hardware concurrency. Never fewer than 2.
  std::size_t workers = 0;
  // Threads of the blocking pool; 0 means kDefaultBlockingThreads.
  std::size_t blocking_threads = 0;

  static constexpr std::size_t kDefaultBlockingThreads = 16;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, made with the default options on first use.
  static Runtime& global();
  // The runtime whose io_context runs ex (ex may be a strand of it), or nullptr.
  static Runtime* of(const Executor& ex);

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  asio::thread_pool& blocking_pool() { return *blocking_; }
  std::size_t workers() const { return worker_count_; }
  // True on one of this runtime's worker threads.
  bool in_worker_thread() const;

  // Starts task detached on this runtime's io_context.
  template <typename T>
  void spawn(Task<T> task);

  // Replaces the error hook (the default writes the message to standard error).
  void set_error_hook(ErrorHook hook);
  // Hands an escaped exception to the error hook.
  void report(std::exception_ptr error);

  // Stops the io_context and the blocking pool and joins their threads. Waiting tasks are destroyed with the
  // runtime. Idempotent; must not be called from one of this runtime's own threads.
  void shutdown();
  bool stopped() const;

 private:
  void worker_main();

  asio::io_context io_;
  std::optional<asio::thread_pool> blocking_;
  std::size_t worker_count_ = 0;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;  // guards hook_ and stopped_
  ErrorHook hook_;
  bool stopped_ = false;
};

namespace detail {

template <typename T>
Task<void> discard_result(Task<T> task) {
  (void)co_await std::move(task);
}

// Completion of a detached task: reports an escaped exception to the runtime that runs it.
struct DetachedCompletion {
  Runtime* runtime;
  void operator()(std::exception_ptr error) const;
};

// The blocking pool that serves coroutines running on ex: ex's own runtime's, else the global runtime's.
asio::thread_pool& blocking_pool_for(const Executor& ex);

}  // namespace detail

// Starts task detached on ex (an executor of a runtime, or a strand of one). An exception that escapes it goes
// to that runtime's error hook (the global runtime's when ex belongs to none).
template <typename T>
void spawn(const Executor& ex, Task<T> task) {
  Runtime* owner = Runtime::of(ex);
  if (owner == nullptr) owner = &Runtime::global();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), detail::DetachedCompletion{owner});
  } else {
    asio::co_spawn(ex, detail::discard_result(std::move(task)), detail::DetachedCompletion{owner});
  }
}

// Starts task detached on the global runtime.
template <typename T>
void spawn(Task<T> task) {
  Runtime::global().spawn(std::move(task));
}

template <typename T>
void Runtime::spawn(Task<T> task) {
  rt::spawn(executor(), std::move(task));
}

// Suspends the calling coroutine for d. Throws operation_aborted when cancelled.
Task<void> sleep_for(Duration d);

// Runs fn on the blocking pool and answers its result (or rethrows its exception) on the caller's executor. The
// wait is not cancellable: fn always runs to its end, and the caller waits for it.
template <typename F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  auto& pool = detail::blocking_pool_for(ex);
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool](auto handler, F fn) {
          auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn), back = std::move(back)]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(back, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    auto out =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
            [&pool](auto handler, F fn) {
              auto back =
                  asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
              asio::post(pool, [handler = std::move(handler), fn = std::move(fn), back = std::move(back)]() mutable {
                std::exception_ptr error;
                std::optional<R> value;
                try {
                  value.emplace(fn());
                } catch (...) {
                  error = std::current_exception();
                }
                asio::post(back, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                  std::move(handler)(error, std::move(value));
                });
              });
            },
            asio::use_awaitable, std::move(fn));
    co_return std::move(*out);
  }
}

namespace detail {

template <typename T>
Task<void> store_result(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Races op (wrapped to answer nothing) against a timer of d. Answers true when op finished first; rethrows op's
// exception. When the timer fires first, op is cancelled and waited for, and false is answered.
Task<bool> race_deadline(Task<void> op, Duration d);

}  // namespace detail

// Races op against a deadline d from now. Answers op's value when it finishes first; when the deadline comes
// first, op is cancelled (the operations it awaits must honour cancellation), waited for, and nullopt is
// answered. An exception from op is rethrown. op runs on a strand over the caller's executor, so it stays
// serialised with anything the caller is serialised with.
template <typename T>
Task<std::optional<T>> with_timeout(Task<T> op, Duration d) {
  std::optional<T> out;
  const bool finished = co_await detail::race_deadline(detail::store_result(std::move(op), out), d);
  if (!finished) out.reset();
  co_return out;
}

// As above for an operation without a value: true when it finished before the deadline.
inline Task<bool> with_timeout(Task<void> op, Duration d) { return detail::race_deadline(std::move(op), d); }

}  // namespace tovik::rt
