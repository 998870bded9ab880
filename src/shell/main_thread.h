// Awaiting work on the main thread from a coroutine.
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

}  // namespace tovik::shell
