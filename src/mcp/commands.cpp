/*
 * Unpacks the page's arguments for the two writers of MCP entries and answers null on success. A
 * missing required argument ends the command before config.yaml is touched.
 */
#include "mcp/commands.h"

#include <optional>
#include <string>

#include "mcp/mcp_config.h"
#include "state/app_state.h"

namespace tovik::mcp {

Result<nlohmann::ordered_json> ensure_mcp_config_command(command::CommandCall& call) {
  auto args = call.args();
  const auto key = TRY(args.get<std::string>("lumeralApiKey"));
  const auto host = TRY(args.opt<std::string>("lumeralApiHost"));
  (void)TRY(args.get<std::string>("vantorCoreDir"));
  const auto state = TRY(args.state<state::AppState>(*call.shell, "state"));
  TRY(write_vision_mcp_entry(key, host, state->vantor_core_dir));
  return nullptr;
}

Result<nlohmann::ordered_json> set_composio_mcp_config_command(command::CommandCall& call) {
  auto args = call.args();
  const auto url = TRY(args.get<std::string>("mcpUrl"));
  const auto key = TRY(args.get<std::string>("apiKey"));
  // Trimming, the checks for empty values and the check of the URL's scheme are done by this call.
  TRY(set_composio_mcp_config(url, key));
  return nullptr;
}

}  // namespace tovik::mcp
