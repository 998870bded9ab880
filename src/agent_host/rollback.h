// Rolling an installed agent back to the version that was current before its last update (component_rollback).
//
// Under the install lock and the agent's gate (a start, stop or restart of it asked for meanwhile waits for the
// answer): the previous version's folder and manifest are checked before anything changes, so a refused rollback
// leaves the agent running as it was. Then the agent is stopped, its current databases are saved under
// "{current version}-before-rollback-{UTC time}" and the previous version's snapshot is put back, the registry
// entry points at the previous folder (with no previous version of its own: one step back only) and the agent
// starts again. A database whose current state could not be saved is left as it is. The folder rolled back from
// stays until the next pruning. The answer's message is "{id} rolled back to {version}", followed by "; its data
// was not rolled back: there is no snapshot of it from {version}" when there are databases and none has a snapshot
// of that version; else, when one or more databases were not rolled back, "; its data was not rolled back: " (none
// was) or "; some of its data was not rolled back: " (some were), then "{file} ({reason})" for each, joined by "; ".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_host/release_apply.h"
#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::agent_host {

// The tag the current databases are saved under before a rollback replaces them: the version and the time (UTC),
// "{version}-before-rollback-{YYYYMMDDTHHMMSSZ}"; while the data folder's backups hold a copy of that tag already,
// the next second's, so that no rollback's copy replaces an earlier one's.
std::string before_rollback_tag(const std::filesystem::path& data_dir, std::string_view current_version,
                                std::chrono::system_clock::time_point at);

// Refused before the lock: "invalid agent id '{}'". Then "agent {} not installed", "no previous version recorded
// for {}", "invalid version '{}'" (the recorded previous version), "previous version dir missing: {}", the
// manifest's message: before the stop nothing has changed. After it: "DB snapshot before rollback failed: {}" with
// every reason when the databases could not be looked at at all (no database restored, the registry unchanged, the
// agent left stopped), the registry save's or the start's message.
rt::Task<Result<ApplyResult>> rollback_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                             std::string agent_id);

// component_rollback: "agentId"; answers the ApplyResult record.
rt::Task<Result<nlohmann::ordered_json>> component_rollback_command(command::CommandCall& call);

}  // namespace tovik::agent_host
