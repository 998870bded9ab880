// Starting and stopping one installed agent, and the page's agent_start, agent_stop and agent_restart.
//
// The agent "sales-agent" (exactly that id, case-sensitive) runs under the sales-agent host; every other agent
// runs under its own AgentHost with a launch description built from its registry entry and package manifest.
// A failed launch of an ordinary agent is no error of the caller but its crashed status; stopping never fails.
//
// The commands wait, for their whole run, while an install, update, roll back or uninstall of the same agent runs
// (its gate in AppState::agent_gates), so that none of them acts on a version the operation is replacing; the
// operation's end bounds the wait. stop_agent and start_agent themselves take no gate: the operations call them
// while they hold it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent_host/runtime.h"
#include "command/command.h"
#include "component/registry.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::agent_host {

inline constexpr std::string_view kSalesAgentId = "sales-agent";

// The launch description of an ordinary agent. Reads "manifest.json" in the entry's installPath (its reader's
// top-level message on failure). Interpreter: the entry's venvPython unchanged, else installPath /
// launch.venvRelative (".venv" when absent) / "bin/python", not tested for existence. Port: the entry's port
// (0 included), else the manifest's declared fixed port, else "agent {} has no port (dynamic ports not yet
// supported)".
Result<AgentLaunchSpec> agent_launch_spec(std::string_view agent_id, const component::AgentEntry& entry);

// Stops the agent: the sales agent through its host, any other through its AgentHost (made when missing), which
// publishes stopped whether or not a backend ran. Never fails.
rt::Task<void> stop_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state, std::string agent_id);

// Starts the agent from the registry value given (not read again). The sales agent needs no entry; an ordinary
// agent fails with "agent {} not in registry" or the launch description's error. Trouble with the launch itself
// is the host's crashed status, not an error here; a backend still running is left alone.
rt::Task<Result<void>> start_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                   const component::Registry& registry, std::string agent_id,
                                   AgentHostSettings settings = {});

// The host settings the shell's managed state holds, else the defaults.
AgentHostSettings agent_host_settings(shell::Shell& shell);

// agent_start: the id must pass the name check ("invalid agent id '{}'"), then, once no operation on the agent
// runs, the registry is loaded and the agent started; answers null or the error text.
rt::Task<Result<nlohmann::ordered_json>> agent_start_command(command::CommandCall& call);
// agent_stop: once no operation on the agent runs, stops it and answers null. Touches no file, so the id is not
// checked.
rt::Task<Result<nlohmann::ordered_json>> agent_stop_command(command::CommandCall& call);
// agent_restart: the id check, then, once no operation on the agent runs, the stop and the start of agent_start
// with no operation between them; a failed start leaves the agent stopped.
rt::Task<Result<nlohmann::ordered_json>> agent_restart_command(command::CommandCall& call);

}  // namespace tovik::agent_host
