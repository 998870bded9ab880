/*
 * Works out the bridge's state for the page and carries out the switch between on and off. Reading
 * takes the bridge record first, then "config.yaml", then the gateway's state file, and stops at
 * the first source that says yes. Switching does its file work on the blocking pool under one
 * process-wide lock, then restarts the gateway and the sales agent in turn. The order matters: the
 * files must hold the new state before either process starts again and reads them.
 */
#include "sales_agent/bridge_state.h"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/json_record.h"
#include "core/json_value.h"
#include "core/log.h"
#include "core/text.h"
#include "core/yaml_reader.h"
#include "platform/file_read.h"
#include "sales_agent/bridge_entries.h"
#include "sales_agent/data_root.h"
#include "sales_agent/host.h"
#include "sales_agent/stop.h"
#include "sales_agent/vantor_config.h"
#include "state/environment.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommandsTarget = "vantor_tovik_lib::commands";
constexpr std::string_view kGatewayStateFileName = "gateway_state.json";

// Bytes that are not valid UTF-8 count like an unreadable file, so both callers have one case to
// handle: the file says nothing.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes || !core::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// What "config.yaml" says: true or false when it decides, nothing when the gateway's state file must.
std::optional<bool> managed_by_config(const fs::path& config_path) {
  auto text = read_utf8(config_path);
  if (!text) return std::nullopt;
  auto doc = yaml::parse(*text);
  if (!doc || !doc->is_mapping()) return std::nullopt;
  const yaml::Mapping& root = *doc->as_mapping();

  // The plugin list is asked before the platform entry because the bridge's own rewrite sets that
  // entry's "enabled" to false whether the bridge is on or off. A list such as [other,
  // salesagent-whatsapp] therefore answers true even beside "enabled: false" below.
  if (const yaml::Value* plugins = root.find("plugins"); plugins && plugins->untagged().is_mapping()) {
    const yaml::Value* enabled = plugins->untagged().as_mapping()->find("enabled");
    if (enabled && enabled->untagged().is_sequence()) {
      for (const yaml::Value& element : *enabled->untagged().as_sequence()) {
        const std::string* name = element.untagged().as_string();
        if (name && (*name == kBridgePluginEntry || *name == "salesagent-whatsapp")) return true;
      }
    }
  }
  if (const yaml::Value* platforms = root.find("platforms"); platforms && platforms->untagged().is_mapping()) {
    const yaml::Value* sales = platforms->untagged().as_mapping()->find("salesagent_whatsapp");
    if (sales && sales->untagged().is_mapping()) {
      const yaml::Value* enabled = sales->untagged().as_mapping()->find("enabled");
      // A platform mapping without the key counts as enabled.
      if (!enabled) return true;
      // Just a real boolean false gets past this test. The quoted text "false" is a string, gives
      // no flag, and so counts as enabled.
      auto flag = enabled->untagged().as_bool();
      if (!flag || *flag) return true;
    }
  }
  // An explicit false ends here as well, so a "no" in the config is not final: the caller goes on
  // to the gateway's state file.
  return std::nullopt;
}

bool managed_by_gateway_state(const fs::path& state_path) {
  auto text = read_utf8(state_path);
  if (!text) return false;
  // With exceptions off, text that does not parse gives a discarded value. That value is not an
  // object, so the first round of the loop answers false and no separate error check is needed.
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Walks down by pointer, one key per round, without copying the subtrees. The pointers stay
  // valid because doc outlives them.
  const nlohmann::json* v = &doc;
  for (const char* key : {"platforms", "salesagent_whatsapp"}) {
    if (!v->is_object()) return false;
    auto it = v->find(key);
    if (it == v->end()) return false;
    v = &*it;
  }
  if (!v->is_object()) return false;
  auto it = v->find("state");
  if (it == v->end() || !it->is_string()) return false;
  const auto& state = it->get_ref<const std::string&>();
  // Any other text counts as managed, so a platform reporting "error" or "starting" still answers
  // true.
  return !(state.empty() || state == "disabled" || state == "stopped");
}

// With the bridge on, neither file is opened. The gateway's state file is read when the config
// gives no answer.
bool whatsapp_managed(const BridgeConfig& bridge, const fs::path& tovik_home) {
  if (bridge.enabled) return true;
  if (auto decided = managed_by_config(tovik_home / kAgentConfigFileName)) return *decided;
  return managed_by_gateway_state(tovik_home / kGatewayStateFileName);
}

}  // namespace

core::BridgeInfo bridge_info(const BridgeConfig& bridge, const fs::path& tovik_home) {
  core::BridgeInfo info;
  info.enabled = bridge.enabled;
  info.gateway_url = fmt::format("http://127.0.0.1:{}", bridge.local_server_port);
  info.whatsapp_managed = whatsapp_managed(bridge, tovik_home);
  // A secret made of white space alone is reported as not generated.
  info.secret_generated = !core::trim_white_space(bridge.shared_secret).empty();
  info.local_server_port = bridge.local_server_port;
  return info;
}

Result<BridgeConfig> persist_bridge_switch(const fs::path& data_root, bool enabled) {
  // Switches take turns from the read to the last write, so none reads what another is about to replace and a
  // secret made by one is the one every later switch keeps.
  static std::mutex turn;
  std::lock_guard held(turn);
  BridgeConfig bridge = read_bridge_config(data_root);
  bridge.enabled = enabled;
  if (enabled) {
    // The secret is made before either file is written, so a failure here leaves both as they
    // were. Switching off skips this step and keeps whatever secret the record holds.
    if (auto made = ensure_bridge_secret(bridge); !made) return fail("persist bridge config: {}", made.error().text());
  }
  if (auto saved = write_bridge_config(data_root, bridge); !saved)
    return fail("persist bridge config: {}", saved.error().text());
  // The config is rewritten from the same record that was just saved, so both files carry the same
  // secret and port.
  if (auto applied = apply_whatsapp_bridge_config(bridge); !applied)
    return fail("update vantor config.yaml: {}", applied.error().text());
  return bridge;
}

core::BridgeInfo bridge_info(const BridgeConfig& bridge) { return bridge_info(bridge, state::tovik_home_dir()); }

rt::Task<Result<core::BridgeInfo>> set_bridge_enabled(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                      bool enabled, RestartGateway restart_gateway) {
  const fs::path data_root = sales_agent_data_root();
  // The lambda borrows data_root and enabled from this coroutine's frame, which stays alive while
  // the task waits for the blocking work.
  auto saved = co_await rt::run_blocking([&] { return persist_bridge_switch(data_root, enabled); });
  const BridgeConfig bridge = CO_TRY(std::move(saved));

  // The outcome is kept for the end instead of being returned at once: the sales agent must pick
  // up the saved state even when the gateway did not restart.
  auto gateway = co_await restart_gateway();

  // The stop has to come first. A start that finds the child still alive just answers the current
  // status, and the old process would go on with the old bridge settings.
  co_await stop_sales_agent(shell, state);
  {
    // Earlier automatic restarts must not use up the allowance of the process started next.
    auto restarts = co_await state->sales_agent_restarts.write();
    restarts->clear();
  }
  // A start can also succeed with a Crashed status, for instance when the port is taken. That is
  // not an error here and reaches the page through the status.
  auto started = co_await start_sales_agent(shell, state);
  if (!started)
    log::warn(kCommandsTarget, "sales-agent restart after bridge toggle failed", {{"error", started.error().text()}});

  if (!gateway) co_return fail("bridge state saved but gateway restart had an issue: {}", gateway.error().text());
  // Reads files again, hence the blocking pool. The bridge record is the one saved above, while
  // "config.yaml" and the gateway's state are looked at afresh.
  co_return co_await rt::run_blocking([&] { return bridge_info(bridge); });
}

Result<nlohmann::ordered_json> sales_agent_bridge_get_command(command::CommandCall&) {
  return json::to_json(bridge_info(read_bridge_config(sales_agent_data_root())));
}

}  // namespace tovik::sales_agent
