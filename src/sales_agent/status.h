// The sales agent's status as the page sees it: the info record built for a status, and the
// "sales-agent:status" event that carries it to every window.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/records.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::sales_agent {

// Builds the info for the given status: port, url and error from the status; whether the frontend's
// "frontend/dist/index.html" under the code folder (sales_agent_code_dir) is built, and its modification time in
// milliseconds since 1970; the database path under the data root; the version the last start recorded; the
// version the component registry holds (through the shell's registry view). A fact that cannot be read becomes
// null (or false). Never fails.
rt::Task<core::SalesAgentInfo> sales_agent_info(shell::Shell& shell, state::AppState& state,
                                                core::SalesAgentStatus status);

// The parts of the info that depend only on the status and the files (no lock taken).
core::SalesAgentInfo sales_agent_info_for(const core::SalesAgentStatus& status, const std::filesystem::path& code_dir,
                                          const std::filesystem::path& data_root);

// Builds the info for the status and emits it as "sales-agent:status" to every window.
rt::Task<void> emit_sales_agent_status(shell::Shell& shell, state::AppState& state, core::SalesAgentStatus status);

// Stores the status (write lock of sales_agent_status, released at once), then emits it.
rt::Task<void> set_sales_agent_status(shell::Shell& shell, state::AppState& state, core::SalesAgentStatus status);

}  // namespace tovik::sales_agent
