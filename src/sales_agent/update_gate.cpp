/*
 * Awaits the update check held in the shell's managed state; a missing gate or an empty function
 * lets the agent start.
 */
#include "sales_agent/update_gate.h"

namespace tovik::sales_agent {

rt::Task<std::optional<core::sales_agent_status::UpdateRequired>> check_force_update_gate(
    shell::Shell& shell, std::shared_ptr<state::AppState> state, std::string agent_id) {
  auto gate = shell.managed().get<SalesAgentUpdateGate>();
  if (!gate || !gate->check) co_return std::nullopt;
  co_return co_await gate->check(shell, std::move(state), std::move(agent_id));
}

}  // namespace tovik::sales_agent
