#include "sales_agent/bridge_entries.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "sales_agent/settings.h"
#include "sales_agent/vantor_config.h"
#include "state/environment.h"

namespace tovik::sales_agent {
namespace {

using yaml::Mapping;
using yaml::Value;

// The mapping under key: an absent key gets an empty one at the end, any other value is replaced by an empty
// one where it stands.
Mapping& ensure_mapping(Mapping& parent, std::string_view key) {
  Value* v = parent.find(key);
  if (!v) return *parent.insert(key, Value::mapping()).as_mapping();
  if (!v->is_mapping()) *v = Value::mapping();
  return *v->as_mapping();
}

// The sequence under key, made one as ensure_mapping makes mappings.
yaml::Sequence& ensure_sequence(Mapping& parent, std::string_view key) {
  Value* v = parent.find(key);
  if (!v) return *parent.insert(key, Value::sequence()).as_sequence();
  if (!v->is_sequence()) *v = Value::sequence();
  return *v->as_sequence();
}

bool is_bridge_plugin(const Value& element) {
  const std::string* text = element.untagged().as_string();
  return text && *text == kBridgePluginEntry;
}

std::string crm_webhook_url() { return fmt::format("http://127.0.0.1:{}/api/webhook/vantor/message", kSalesAgentPort); }
std::string crm_group_webhook_url() {
  return fmt::format("http://127.0.0.1:{}/api/webhook/vantor/group-message", kSalesAgentPort);
}

// The three keys by which the agent's WhatsApp channel hands its messages to the sales agent.
void crm_bridge_extra(Mapping& extra, const BridgeConfig& bridge) {
  extra.insert("crm_webhook_url", Value::string(crm_webhook_url()));
  extra.insert("crm_group_webhook_url", Value::string(crm_group_webhook_url()));
  extra.insert("shared_secret", Value::string(bridge.shared_secret));
}

void apply_whatsapp_platform(Mapping& parent, const BridgeConfig& bridge) {
  Mapping& whatsapp = ensure_mapping(parent, "whatsapp");
  if (bridge.enabled) {
    whatsapp.insert("enabled", Value::boolean(true));
    crm_bridge_extra(ensure_mapping(whatsapp, "extra"), bridge);
    return;
  }
  Mapping& extra = ensure_mapping(whatsapp, "extra");
  for (const char* key : {"crm_webhook_url", "crm_group_webhook_url", "shared_secret"}) extra.swap_remove(key);
}

}  // namespace

void apply_whatsapp_bridge_entries(Value& doc, const BridgeConfig& bridge) {
  if (!doc.is_mapping()) doc = Value::mapping();
  Mapping& root = *doc.as_mapping();

  yaml::Sequence& plugins = ensure_sequence(ensure_mapping(root, "plugins"), "enabled");
  const bool listed = std::any_of(plugins.begin(), plugins.end(), is_bridge_plugin);
  if (listed && !bridge.enabled) std::erase_if(plugins, is_bridge_plugin);
  if (!listed && bridge.enabled) plugins.push_back(Value::string(std::string(kBridgePluginEntry)));

  apply_whatsapp_platform(root, bridge);
  Mapping& platforms = ensure_mapping(root, "platforms");
  apply_whatsapp_platform(platforms, bridge);

  Mapping& sales = ensure_mapping(platforms, "salesagent_whatsapp");
  sales.insert("enabled", Value::boolean(false));
  Mapping extra;
  crm_bridge_extra(extra, bridge);
  extra.insert("local_server_port", Value::integer(bridge.local_server_port));
  extra.insert("bridge_port", Value::integer(kWhatsappBridgePort));
  extra.insert("allow_groups", Value::boolean(true));
  sales.insert("extra", Value::mapping(std::move(extra)));
}

Result<void> apply_whatsapp_bridge_config(const std::filesystem::path& config_path, const BridgeConfig& bridge) {
  TRY(AgentConfigStore::of(config_path).update([&](Value& doc) -> Result<bool> {
    apply_whatsapp_bridge_entries(doc, bridge);
    return true;
  }));
  log::info(kVantorConfigLogTarget, "wrote WhatsApp CRM bridge config to Tovik config.yaml",
            {{"enabled", bridge.enabled}, {"path", config_path.string()}});
  return {};
}

Result<void> apply_whatsapp_bridge_config(const BridgeConfig& bridge) {
  return apply_whatsapp_bridge_config(state::tovik_home_dir() / kAgentConfigFileName, bridge);
}

}  // namespace tovik::sales_agent
