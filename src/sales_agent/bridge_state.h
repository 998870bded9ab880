// The WhatsApp CRM bridge as the page sees and switches it: its state (BridgeInfo), and the switch that saves
// "bridge-config.json", rewrites the agent's bridge entries in "config.yaml", then restarts the agent's gateway
// and the sales agent so that both run with the new state.
//
// The state lives only on disk; the switch holds nothing between calls and is not short-circuited when the state
// does not change.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "sales_agent/bridge_config.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::sales_agent {

// The bridge's state for the page. Whether WhatsApp is handled through the sales agent's platform is, by the
// first rule that applies: the bridge is on; the Tovik home's "config.yaml" lists "platforms/salesagent-whatsapp"
// or "salesagent-whatsapp" among plugins.enabled; its platforms.salesagent_whatsapp mapping has no "enabled", or
// one that is not a boolean, or true; the gateway's "gateway_state.json" in the Tovik home reports a
// platforms.salesagent_whatsapp.state other than "", "disabled" and "stopped". Tags are looked through. A file
// that cannot be read or parsed tells nothing; nothing is logged and nothing is written.
core::BridgeInfo bridge_info(const BridgeConfig& bridge, const std::filesystem::path& tovik_home);
core::BridgeInfo bridge_info(const BridgeConfig& bridge);

// The switch's file steps: the bridge file of data_root read, its `enabled` set, a secret made when switching on
// and none yet, the file saved, then the agent's entries in the Tovik home's "config.yaml" rewritten. Answers the
// saved record, or the page's error text: "persist bridge config: {}" (nothing written; a failing random source
// gives "persist bridge config: generate bridge secret: {reason}"), "update vantor config.yaml: {}" (the bridge
// file keeps the new state), each with the failure's whole chain down to the system's reason. Switches of the
// process take turns from the read to the last write. Blocks.
Result<BridgeConfig> persist_bridge_switch(const std::filesystem::path& data_root, bool enabled);

// Restarts the agent's gateway; fails with the text the page should see.
using RestartGateway = std::function<rt::Task<Result<void>>()>;

// The switch, in this order: the bridge file read, its `enabled` set, a secret made when switching on and none
// yet (a failing random source fails as "persist bridge config: generate bridge secret: {}", nothing written), the
// file saved ("persist bridge config: {}"), the agent's entries rewritten ("update vantor config.yaml: {}"; the
// bridge file keeps the new state and nothing is restarted); then the gateway restarted, the sales agent stopped,
// its restart history emptied and started again (a failed start is only logged at WARN "sales-agent restart after
// bridge toggle failed"). A failed gateway restart answers "bridge state saved but gateway restart had an issue:
// {}" once the sales agent is restarted; otherwise the bridge's state afterwards. Each text carries the failure's
// whole chain, down to the system's reason.
rt::Task<Result<core::BridgeInfo>> set_bridge_enabled(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                      bool enabled, RestartGateway restart_gateway);

// sales_agent_bridge_get: the state of the data root's bridge file. Never fails.
Result<nlohmann::ordered_json> sales_agent_bridge_get_command(command::CommandCall& call);

}  // namespace tovik::sales_agent
