// The page's MCP configuration commands. Both are synchronous: a small file edit under the file's lock.
#pragma once

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"

namespace tovik::mcp {

// `lumeralApiKey`, `lumeralApiHost` (optional: none means the provider's default), `vantorCoreDir` -> null. The
// entry names the agent core folder of AppState: the page's `vantorCoreDir` is read and not used, since the folder
// decides which program the agent runs.
Result<nlohmann::ordered_json> ensure_mcp_config_command(command::CommandCall& call);
// `mcpUrl`, `apiKey` -> null.
Result<nlohmann::ordered_json> set_composio_mcp_config_command(command::CommandCall& call);

}  // namespace tovik::mcp
