/*
 * Starts the gateway child at most once at a time and reports how far it got. A call passes
 * through the checks in a fixed order: the child already held, the port, the interpreter, then the
 * spawn. Each way out either returns the current status or stores and emits a new one first. After
 * a spawn the handle goes into the shared slot, and a separate monitor task takes over while the
 * call returns.
 */
#include "gateway/supervisor.h"

#include <string_view>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "children/child_env.h"
#include "children/child_registry.h"
#include "children/job_object.h"
#include "core/log.h"
#include "gateway/conflict.h"
#include "gateway/launch.h"
#include "gateway/monitor.h"
#include "gateway/status.h"
#include "state/interface_language.h"

namespace tovik::gateway {
namespace {

constexpr std::string_view kSupervisorTarget = "vantor_tovik_lib::commands";
namespace gs = core::gateway_status;

// A start that failed after announcing starting: the failure becomes the stored and announced status.
rt::Task<Result<core::GatewayStatus>> start_failed(shell::Shell& shell, state::AppState& state, Error error) {
  // The text goes into the status before the error itself is moved into the result.
  core::GatewayStatus failed = gs::Error{error.text()};
  co_await set_gateway_status(shell, state, std::move(failed));
  co_return std::unexpected(std::move(error));
}

}  // namespace

rt::Task<Result<core::GatewayStatus>> ensure_gateway(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                     GatewaySettings settings) {
  auto op = co_await state->gateway_lock.lock();
  {
    auto slot = co_await state->gateway_child.write();
    if (*slot) {
      // Three answers: an error, no exit status yet (still running), or the exit status. The first
      // and the last empty the slot and fall through to a new start.
      auto exited = (*slot)->try_wait();
      if (!exited) {
        log::warn(kSupervisorTarget, "try_wait on gateway child failed; respawning", {{"error", exited.error()}});
        slot->reset();
      } else if (!*exited) {
        // A live gateway: report, nothing else.
        co_return co_await state->gateway_status.get();
      } else {
        log::warn(kSupervisorTarget, "gateway child had exited; respawning", {{"status", (*exited)->text()}});
        slot->reset();
      }
    }
  }

  const std::uint16_t port = settings.port;
  // Asked after the child check, so that a live gateway of our own is not taken for a foreign
  // holder. A conflict is returned as a status, not as a failure.
  if (auto conflict = co_await probe_port_conflict(port, settings.conflict)) {
    log::warn(kSupervisorTarget, "gateway port held by foreign process; surfacing conflict to UI",
              {{"pid", conflict->pid}, {"name", conflict->name}, {"port", port}});
    core::GatewayStatus status = gs::Conflict{conflict->pid, conflict->name, port};
    co_await set_gateway_status(shell, *state, status);
    co_return status;
  }

  core::GatewayStatus starting = gs::Starting{};
  co_await set_gateway_status(shell, *state, starting);

  auto location = children::find_python(state->vantor_core_dir);
  if (!location) {
    Error error(fmt::format("locate vantor-core: {}", location.error().text()));
    co_return co_await start_failed(shell, *state, std::move(error));
  }
  log::info(kSupervisorTarget, "spawning gateway", {{"python", location->python}, {"port", port}});
  auto language = state::shared_language_file_path();

  GatewayLaunch launch{*location, port, state->api_server_key, language.code, language.path};
  std::optional<log::ChildLogPart> log_part;
  // The captured locals live in this coroutine's frame, which the co_await keeps until the spawn
  // is done.
  auto spawned = co_await rt::run_blocking([&launch, &log_part] { return spawn_gateway(launch, &log_part); });
  if (!spawned) {
    Error error(fmt::format("spawn gateway: {}", spawned.error().text()));
    co_return co_await start_failed(shell, *state, std::move(error));
  }
  auto child = std::make_shared<platform::Child>(std::move(*spawned));
  co_await rt::run_blocking([&child] {
    children::assign_to_job_object(*child);
    children::record_child_pid(child->id());
  });
  {
    // Filled only after the job and registry steps. The slot's lock was free meanwhile, but
    // gateway_lock kept other starts out.
    auto slot = co_await state->gateway_child.write();
    *slot = child;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // Not awaited: the caller gets starting at once, and gateway_lock is not held through the
  // readiness wait.
  rt::spawn(ex, gateway_readiness_monitor(shell, state, child, settings, std::move(log_part)));
  co_return starting;
}

rt::Task<void> gateway_autostart(shell::Shell& shell, std::shared_ptr<state::AppState> state, GatewaySettings settings,
                                 AutostartFailureLine line) {
  // A port conflict counts as success here, so it logs no line.
  auto started = co_await ensure_gateway(shell, std::move(state), settings);
  if (!started) log::warn(line.target, line.message, {{"error", started.error()}});
}

}  // namespace tovik::gateway
