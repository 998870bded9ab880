#include "gateway/commands.h"

#include "core/json_record.h"
#include "core/json_value.h"
#include "core/log.h"
#include "gateway/conflict.h"
#include "gateway/status.h"
#include "gateway/supervisor.h"

namespace tovik::gateway {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib::commands";

}  // namespace

GatewayCommandSettings gateway_command_settings(shell::Shell& shell) {
  if (auto s = shell.managed().get<GatewayCommandSettings>()) return *s;
  return {};
}

rt::Task<Result<void>> restart_gateway(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                       GatewaySettings settings) {
  co_await stop_gateway_child(shell, *state);
  auto started = co_await ensure_gateway(shell, std::move(state), std::move(settings));
  CO_TRY(std::move(started));
  co_return Result<void>{};
}

rt::Task<Result<core::GatewayStatus>> gateway_force_start(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                          std::uint32_t pid, GatewayCommandSettings settings) {
  const std::uint16_t port = settings.gateway.port;
  auto holder = co_await probe_port_conflict(port, settings.gateway.conflict);
  if (!holder) {
    log::info(kTarget, "port already free at force-start time; skipping kill", {{"port", port}});
  } else if (holder->pid != pid) {
    co_return fail("port {} is now held by a different process (pid {} \"{}\"); please retry", port, holder->pid,
                   holder->name);
  } else {
    log::info(kTarget, "killing foreign port holder before respawn", {{"pid", pid}, {"port", port}});
    auto killed = co_await rt::run_blocking([pid] { return taskkill_pid(pid); });
    CO_TRY(std::move(killed));
    if (!co_await wait_port_free(port, settings.force_start_port_wait, settings.gateway.conflict))
      log::warn(kTarget, "port still held after kill; spawn may fail with bind error", {{"port", port}});
  }
  co_return co_await ensure_gateway(shell, std::move(state), std::move(settings.gateway));
}

std::string gateway_api_key(const state::AppState& state) {
  std::string key = state.api_server_key;
  log::debug(kTarget, "gateway_api_key returned to renderer", {{"len", key.size()}, {"prefix", log::secret(key)}});
  return key;
}

rt::Task<Result<nlohmann::ordered_json>> gateway_start_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  auto started = co_await ensure_gateway(*call.shell, std::move(state), gateway_command_settings(*call.shell).gateway);
  if (!started) log::warn(kTarget, "gateway start failed", {{"error", started.error()}});
  const core::GatewayStatus status = CO_TRY(std::move(started));
  co_return json::to_json(status);
}

rt::Task<Result<nlohmann::ordered_json>> gateway_status_cmd_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  const core::GatewayStatus status = co_await state->gateway_status.get();
  co_return json::to_json(status);
}

rt::Task<Result<nlohmann::ordered_json>> gateway_stop_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  co_await stop_gateway_child(*call.shell, *state);
  co_return nlohmann::ordered_json(nullptr);
}

rt::Task<Result<nlohmann::ordered_json>> gateway_force_start_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  const std::uint32_t pid = CO_TRY(call.args().get<std::uint32_t>("pid"));
  auto started =
      co_await gateway_force_start(*call.shell, std::move(state), pid, gateway_command_settings(*call.shell));
  if (!started) log::warn(kTarget, "gateway force start failed", {{"error", started.error()}});
  const core::GatewayStatus status = CO_TRY(std::move(started));
  co_return json::to_json(status);
}

rt::Task<Result<nlohmann::ordered_json>> gateway_api_key_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  co_return nlohmann::ordered_json(gateway_api_key(*state));
}

}  // namespace tovik::gateway
