// Commands the dispatcher handles itself.
#pragma once

#include "app/commands.h"

namespace tovik::app {

// The operating system the page runs on, in the page's own naming ("linux").
Result<nlohmann::ordered_json> app_platform(CommandCall& call);

// The long operations (an agent's install or update, the application's update download) that run or have ended since
// they began, for a page loaded again after its web process ended (state/operations.h).
Result<nlohmann::ordered_json> operations_under_way(CommandCall& call);

}  // namespace tovik::app
