// Removing an installed agent (agent_uninstall): under the install lock and the agent's gate (a start, stop or
// restart of it asked for meanwhile waits for the answer, and then finds no entry) the agent is stopped, the
// plug-in copies its current package synced are removed, then its install root (every version and staging
// folder), its data folder when asked, and its registry entry. The registry is written again even when the agent
// had no entry.
//
// The id is checked before the lock ("invalid agent id '{}'"), so that no call reaches beyond the one agent's own
// folders.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::agent_host {

// Answers the registry path's or the registry save's message; removals that fail are passed over.
rt::Task<Result<void>> uninstall_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                       std::string agent_id, bool delete_data);

// agent_uninstall: "agentId", "deleteData" (a boolean, required); answers null.
rt::Task<Result<nlohmann::ordered_json>> agent_uninstall_command(command::CommandCall& call);

}  // namespace tovik::agent_host
