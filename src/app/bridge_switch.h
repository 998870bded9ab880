// The WhatsApp CRM bridge's switch as a page command. It lives here because it restarts both the agent's gateway
// and the sales agent, and the sales agent's layer does not see the gateway's: the switch itself is
// sales_agent::set_bridge_enabled, handed the gateway's restart.
#pragma once

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::app {

// sales_agent_bridge_set_enabled ("enabled", a boolean): answers the bridge's state after the switch, or its
// error text.
rt::Task<Result<nlohmann::ordered_json>> sales_agent_bridge_set_enabled_command(command::CommandCall& call);

}  // namespace tovik::app
