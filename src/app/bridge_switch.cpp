/*
 * Reads the page's switch value, hands it to the sales agent's layer together with a way to
 * restart the gateway, and returns the resulting bridge state as JSON.
 */
#include "app/bridge_switch.h"

#include "core/json_record.h"
#include "core/json_value.h"
#include "gateway/commands.h"
#include "sales_agent/bridge_state.h"
#include "state/app_state.h"

namespace tovik::app {

rt::Task<Result<nlohmann::ordered_json>> sales_agent_bridge_set_enabled_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  const bool enabled = CO_TRY(call.args().get<bool>("enabled"));
  shell::Shell& shell = *call.shell;
  // Holds its own reference to the state, and looks up the gateway settings when called, not when
  // built.
  auto restart_gateway = [&shell, state]() -> rt::Task<Result<void>> {
    return gateway::restart_gateway(shell, state, gateway::gateway_command_settings(shell).gateway);
  };
  auto info = co_await sales_agent::set_bridge_enabled(shell, state, enabled, restart_gateway);
  const core::BridgeInfo answer = CO_TRY(std::move(info));
  co_return json::to_json(answer);
}

}  // namespace tovik::app
