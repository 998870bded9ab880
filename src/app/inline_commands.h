// Commands the dispatcher handles itself.
#pragma once

#include "app/commands.h"

namespace tovik::app {

// The operating system the page runs on, in the page's own naming ("linux").
Result<nlohmann::ordered_json> app_platform(CommandCall& call);

}  // namespace tovik::app
