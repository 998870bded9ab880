// Building the application state at start-up.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"
#include "sales_agent/launch.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::app {

// Resolves the API server key (and writes it back to the agent home's ".env"), reads the start-up session and
// builds the record. Fails only when no key can be made (the system's random source failed).
Result<std::shared_ptr<state::AppState>> new_app_state(std::filesystem::path project_root,
                                                       std::filesystem::path vantor_core_dir,
                                                       std::filesystem::path sales_agent_dir,
                                                       std::filesystem::path sales_agent_db_path);

// The sales agent host's view of the component registry: the entry "sales-agent" of the registry file, read
// afresh on every lookup; none when the registry's folder cannot be resolved or the file holds no such entry (a
// missing or corrupt file reads as the empty registry).
sales_agent::SalesAgentRegistry sales_agent_registry_view();

// Hands the registry view to the shell's managed state and starts the gateway-state push loop as a detached task
// holding the state. Run once, after the orphaned children have been ended.
void start_sales_agent_host(shell::Shell& shell, std::shared_ptr<state::AppState> state);

}  // namespace tovik::app
