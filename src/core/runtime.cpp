#include "core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/strand.hpp>

namespace tovik::rt {
namespace {

thread_local const Runtime* tl_worker_of = nullptr;

// Ties an io_context to the Runtime that owns it, so that code holding only an executor finds its runtime.
class RuntimeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RuntimeService(asio::execution_context& ctx) : service(ctx) {}
  RuntimeService(asio::execution_context& ctx, Runtime* runtime) : service(ctx), runtime_(runtime) {}
  Runtime* runtime() const { return runtime_; }

 private:
  void shutdown() override {}
  Runtime* runtime_ = nullptr;
};

asio::execution_context::id RuntimeService::id;

}  // namespace

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

Runtime::Runtime(RuntimeOptions options) {
  asio::make_service<RuntimeService>(io_, this);
  std::size_t workers = options.workers;
  if (workers == 0) workers = std::thread::hardware_concurrency();
  worker_count_ = std::max<std::size_t>(workers, 2);
  const std::size_t blocking =
      options.blocking_threads == 0 ? RuntimeOptions::kDefaultBlockingThreads : options.blocking_threads;
  blocking_.emplace(blocking);
  threads_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { worker_main(); });
}

Runtime::~Runtime() {
  shutdown();
  // Jobs that never ran hold the handlers of waiting coroutines; they go first, while the io_context they
  // belong to is still alive. The io_context (declared first) then destroys everything else still queued.
  blocking_.reset();
}

Runtime& Runtime::global() {
  static Runtime instance;
  return instance;
}

Runtime* Runtime::of(const Executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<RuntimeService>(ctx)) return nullptr;
  return asio::use_service<RuntimeService>(ctx).runtime();
}

bool Runtime::in_worker_thread() const { return tl_worker_of == this; }

void Runtime::worker_main() {
  tl_worker_of = this;
  auto work = asio::make_work_guard(io_);
  while (true) {
    try {
      io_.run();
      return;
    } catch (...) {
      // A plain handler threw; the worker reports it and goes on serving the others.
      report(std::current_exception());
    }
  }
}

void Runtime::set_error_hook(ErrorHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void Runtime::report(std::exception_ptr error) {
  ErrorHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  const std::string message = describe_exception(error);
  try {
    if (hook) {
      hook(message);
      return;
    }
  } catch (...) {
    // A failing hook must not take the worker down; fall through to standard error.
  }
  fmt::print(stderr, "uncaught exception in an asynchronous task: {}\n", message);
  std::fflush(stderr);
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (in_worker_thread()) throw std::logic_error("a runtime cannot be shut down from its own worker thread");
    stopped_ = true;
  }
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  blocking_->stop();
  blocking_->join();
}

bool Runtime::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

namespace detail {

void DetachedCompletion::operator()(std::exception_ptr error) const {
  if (error) runtime->report(error);
}

asio::thread_pool& blocking_pool_for(const Executor& ex) {
  if (Runtime* owner = Runtime::of(ex)) return owner->blocking_pool();
  return Runtime::global().blocking_pool();
}

namespace {

// The race itself, on a strand of its own: the group's start, both completions and the cancellation it sends
// all run there, one at a time. (The group is not safe when its parts complete on several threads at once.)
Task<bool> race_on_strand(Task<void> op, Duration d) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(strand, d);
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(strand, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  // The timer ended first: op has been cancelled and has finished. A timer that ended with an error was itself
  // cancelled from outside, which ends this wait the same way.
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return false;
}

}  // namespace

Task<bool> race_deadline(Task<void> op, Duration d) {
  // The strand wraps the caller's executor, so op stays serialised with whatever the caller is serialised with.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_on_strand(std::move(op), d), asio::use_awaitable);
}

}  // namespace detail

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tovik::rt
