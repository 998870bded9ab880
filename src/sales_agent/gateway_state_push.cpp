/*
 * Reports the gateway's state to the sales agent over loopback HTTP. A pass copies both statuses,
 * stops unless the sales agent is running, and posts the gateway's kind to the port found in the
 * running status. The loop repeats passes on a fixed schedule driven by an exchangeable clock.
 * Nothing is remembered between passes, so a lost push is made good by the next one.
 */
#include "sales_agent/gateway_state_push.h"

#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_record.h"
#include "core/log.h"
#include "net/loopback_http.h"
#include "state/app_state.h"

namespace tovik::sales_agent {

// A time already past completes at once, which the loop relies on to catch up after a slow pass.
rt::Task<void> SteadyPushClock::sleep_until(TimePoint t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string_view gateway_state_text(const core::GatewayStatus& status) {
  // The kinds are the status records' own names.
  return std::visit([](const auto& s) { return json::record_def<std::decay_t<decltype(s)>>.name; }, status);
}

std::string gateway_state_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/api/pellrin/host-status/gateway", port);
}

rt::Task<void> push_gateway_state(std::uint16_t port, std::string state, rt::Duration timeout) {
  const std::string url = gateway_state_url(port);
  const std::string body = json::dump_compact(nlohmann::ordered_json{{"state", std::move(state)}});
  auto client = net::LoopbackClient::create(timeout);
  if (!client) {
    log::debug(kHostStatusLogTarget, "host-status: build client failed", {{"error", client.error()}});
    co_return;
  }
  // The post blocks, so it runs on the blocking pool. It borrows url, body and client from this
  // frame, which waits until the call has returned.
  auto reply =
      co_await rt::run_blocking([&] { return client->post(url, body, {"Content-Type: application/json"}, false); });
  if (!reply) {
    log::debug(kHostStatusLogTarget, "host-status push failed (fire-and-forget)", {{"error", reply.error()}});
    co_return;
  }
  const long status = reply->status;
  if (status < 200 || status > 299) {
    log::debug(kHostStatusLogTarget, "host-status push returned non-2xx (sales-agent still booting?)",
               {{"status", static_cast<std::int64_t>(status)}});
  }
}

rt::Task<void> gateway_state_push_once(std::shared_ptr<state::AppState> state, SalesAgentSettings settings) {
  const core::GatewayStatus gateway = co_await state->gateway_status.get();
  const core::SalesAgentStatus sales_agent = co_await state->sales_agent_status.get();
  const auto* running = std::get_if<core::sales_agent_status::Running>(&sales_agent);
  // Starting and crashed sales agents have no port to push to, so the pass ends quietly.
  if (!running) co_return;
  co_await push_gateway_state(running->port, std::string(gateway_state_text(gateway)), settings.gateway_push_timeout);
}

rt::Task<void> gateway_state_push_once(std::shared_ptr<state::AppState> state) {
  // Not a coroutine itself: it hands on the other overload's task, which owns its arguments by
  // value, so nothing here has to stay alive.
  return gateway_state_push_once(std::move(state), SalesAgentSettings{});
}

rt::Task<void> gateway_state_push_loop(std::shared_ptr<state::AppState> state, SalesAgentSettings settings,
                                       std::shared_ptr<PushClock> clock) {
  // The first tick is the start itself: no pass then.
  auto next = clock->now() + settings.gateway_push_period;
  for (;;) {
    co_await clock->sleep_until(next);
    co_await gateway_state_push_once(state, settings);
    // Counts from the planned time, not from the end of the pass, so the schedule does not drift.
    // With a period of 10 s, passes of 3 s still start at 10, 20 and 30. A pass lasting from 10 to
    // 35 is followed at once by the ones due at 20 and 30.
    next += settings.gateway_push_period;
  }
}

rt::Task<void> gateway_state_push_loop(std::shared_ptr<state::AppState> state) {
  return gateway_state_push_loop(std::move(state), SalesAgentSettings{}, std::make_shared<SteadyPushClock>());
}

}  // namespace tovik::sales_agent
