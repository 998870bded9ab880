// Building the application state at start-up.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"
#include "state/app_state.h"

namespace tovik::app {

// Resolves the API server key (and writes it back to the agent home's ".env"), reads the start-up session and
// builds the record. Fails only when no key can be made (the system's random source failed).
Result<std::shared_ptr<state::AppState>> new_app_state(std::filesystem::path project_root,
                                                       std::filesystem::path vantor_core_dir,
                                                       std::filesystem::path sales_agent_dir,
                                                       std::filesystem::path sales_agent_db_path);

}  // namespace tovik::app
