#include "gateway/monitor.h"

#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "children/stop_child.h"
#include "core/log.h"
#include "gateway/status.h"
#include "net/loopback_http.h"
#include "sales_agent/gateway_state_push.h"

namespace tovik::gateway {
namespace {

constexpr std::string_view kMonitorTarget = "vantor_tovik_lib::commands";

using core::GatewayStatus;
namespace gs = core::gateway_status;

// Whether the slot still holds the child this task was started for.
bool holds(const std::shared_ptr<platform::Child>& slot, const std::weak_ptr<platform::Child>& mine) {
  auto me = mine.lock();
  return me && slot.get() == me.get();
}

long long whole_seconds(rt::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

std::string readiness_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/api/jobs?include_disabled=true", port);
}

std::string with_last_error_line(std::string text, const std::optional<log::ChildLogPart>& log_part) {
  if (!log_part) return text;
  if (auto line = log::last_child_log_line(*log_part)) text += fmt::format(". Its last error output: {}", *line);
  return text;
}

rt::Task<void> gateway_readiness_monitor(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                         std::weak_ptr<platform::Child> child, GatewaySettings settings,
                                         std::optional<log::ChildLogPart> log_part) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string url = readiness_url(settings.port);
  auto client = net::LoopbackClient::create(settings.probe_timeout);
  if (!client) {
    core::GatewayStatus failed = gs::Error{fmt::format("build probe client: {}", client.error().text())};
    co_await set_gateway_status(shell, *state, std::move(failed));
    co_return;
  }
  const std::vector<std::string> headers = {"authorization: Bearer " + state->api_server_key};
  const auto start = std::chrono::steady_clock::now();
  bool notice_given = false;
  std::string last_probe;

  for (;;) {
    auto reply = co_await rt::run_blocking([&] { return client->get(url, headers, false); });
    if (reply) {
      log::debug(kMonitorTarget, "gateway readiness probe response", {{"status", reply->status}});
      {
        auto slot = co_await state->gateway_child.write();
        if (!holds(*slot, child)) {
          // A stop or a newer start came first: the answer is not this child's to report.
          log::info(kMonitorTarget, "gateway child handle cleared during startup; stopping monitor");
          co_return;
        }
      }
      core::GatewayStatus running = gs::Running{settings.port};
      co_await set_gateway_status(shell, *state, std::move(running));
      rt::spawn(ex, sales_agent::gateway_state_push_once(state));
      rt::spawn(ex, gateway_death_watcher(shell, state, child, settings));
      co_return;
    }
    last_probe = fmt::format("connect failed: {}", reply.error().text());

    {
      auto slot = co_await state->gateway_child.write();
      if (!holds(*slot, child)) {
        log::info(kMonitorTarget, "gateway child handle cleared during startup; stopping monitor");
        co_return;
      }
      auto exited = (*slot)->try_wait();
      if (!exited) {
        log::warn(kMonitorTarget, "try_wait during startup failed; assuming alive", {{"error", exited.error()}});
      } else if (*exited) {
        slot->reset();
        slot.unlock();
        const std::string message = with_last_error_line(
            fmt::format("gateway process exited during startup ({}); last probe: {}", (*exited)->text(), last_probe),
            log_part);
        log::warn(kMonitorTarget, "gateway crashed before binding the port", {{"message", message}});
        core::GatewayStatus failed = gs::Error{message};
        co_await set_gateway_status(shell, *state, std::move(failed));
        co_return;
      }
    }

    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < rt::Duration::zero()) elapsed = rt::Duration::zero();
    if (elapsed >= settings.slow_start_notice && !notice_given) {
      notice_given = true;
      log::info(kMonitorTarget, "gateway slow cold start — still booting, not failing",
                {{"secs", whole_seconds(elapsed)}});
    }
    if (elapsed >= settings.hard_cap) {
      const long long cap = whole_seconds(settings.hard_cap);
      log::warn(kMonitorTarget, "gateway never bound within hard cap; killing wedged child", {{"secs", cap}});
      {
        auto slot = co_await state->gateway_child.write();
        if (!holds(*slot, child)) {
          log::info(kMonitorTarget, "gateway child handle cleared during startup; stopping monitor");
          co_return;
        }
        std::shared_ptr<platform::Child> wedged = std::move(*slot);
        slot->reset();
        // The slot's lock stays held through the stop.
        co_await children::stop_child(std::move(wedged));
      }
      core::GatewayStatus failed = gs::Error{
          with_last_error_line(fmt::format("gateway did not become ready within {}s: {}", cap, last_probe), log_part)};
      co_await set_gateway_status(shell, *state, std::move(failed));
      co_return;
    }
    co_await rt::sleep_for(settings.probe_pause);
  }
}

rt::Task<void> gateway_death_watcher(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                     std::weak_ptr<platform::Child> child, GatewaySettings settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    co_await rt::sleep_for(settings.death_watch_period);
    auto slot = co_await state->gateway_child.write();
    if (!holds(*slot, child)) co_return;
    auto exited = (*slot)->try_wait();
    if (!exited) {
      log::warn(kMonitorTarget, "death watcher try_wait failed", {{"error", exited.error()}});
      co_return;
    }
    if (!*exited) continue;
    log::warn(kMonitorTarget, "gateway child exited; clearing state", {{"status", (*exited)->text()}});
    slot->reset();
    slot.unlock();
    core::GatewayStatus idle = gs::Idle{};
    co_await set_gateway_status(shell, *state, std::move(idle));
    rt::spawn(ex, sales_agent::gateway_state_push_once(state));
    co_return;
  }
}

}  // namespace tovik::gateway
