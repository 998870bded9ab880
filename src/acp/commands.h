// The page's commands of the agent chat client that report and stop the adapter.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::acp {

// No arguments -> the current AcpStatus. Never fails (beyond a missing application state).
rt::Task<Result<nlohmann::ordered_json>> acp_status_command(app::CommandCall& call);
// No arguments -> null. Withdraws the client, sets the status idle and emits it.
rt::Task<Result<nlohmann::ordered_json>> acp_stop_command(app::CommandCall& call);

}  // namespace tovik::acp
