// Awaiting work on the main thread from a coroutine, and letting go of things on the main thread.
//
//   bool shown = co_await on_main(shell, [&shell] { return shell.show("main").has_value(); });
//
// fn is posted with Shell::post_main; the calling coroutine is suspended (its thread goes on serving other
// tasks) and resumes on its own executor with fn's result, or with fn's exception rethrown. No thread ever
// waits for the main thread.
//
// fn must own what it uses: when the wait is cancelled (with_timeout), fn still runs later and its result is
// dropped. When the main loop drops the job without running it (it has ended), the wait ends with
// operation_aborted.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/channel.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace tovik::shell {

namespace detail {

template <typename R>
using MainValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// fn's value (index 0) or its exception (index 1).
template <typename R>
using MainOutcome = std::variant<MainValue<R>, std::exception_ptr>;

}  // namespace detail

template <typename F>
rt::Task<std::invoke_result_t<F&>> on_main(Shell& shell, F fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::MainOutcome<R>;
  static_assert(!std::is_reference_v<R>, "on_main answers values, not references");

  auto [tx, rx] = rt::oneshot::channel<Outcome>();
  // The shell's job type must be copyable; the reply and fn are shared by its copies and used once.
  auto reply = std::make_shared<rt::oneshot::Sender<Outcome>>(std::move(tx));
  auto job = std::make_shared<F>(std::move(fn));
  shell.post_main([reply, job] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*job)();
        reply->send(Outcome(std::in_place_index<0>));
      } else {
        reply->send(Outcome(std::in_place_index<0>, (*job)()));
      }
    } catch (...) {
      reply->send(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  });
  reply.reset();
  job.reset();

  auto outcome = co_await rx.recv();
  if (!outcome)
    throw boost::system::system_error(boost::asio::error::operation_aborted, "the main thread dropped the job");
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*outcome));
}

// What must be let go on the main thread (a web view's objects, which only the thread that runs the views may free):
// release runs when the holder goes, right away on the main thread, else posted to it; or earlier, on the main
// thread, through release_now(). It runs once. Whoever drops the last reference to the holder (a worker that
// answered a page call, say) never frees those objects itself.
class MainThreadRelease {
 public:
  MainThreadRelease(Shell& shell, std::function<void()> release) : shell_(&shell), release_(std::move(release)) {}
  ~MainThreadRelease() {
    if (!release_) return;
    if (shell_->on_main_thread()) release_();
    else shell_->post_main(std::move(release_));
  }
  MainThreadRelease(const MainThreadRelease&) = delete;
  MainThreadRelease& operator=(const MainThreadRelease&) = delete;

  // On the main thread.
  void release_now() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  Shell* shell_;
  std::function<void()> release_;
};

}  // namespace tovik::shell
