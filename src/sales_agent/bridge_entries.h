// The WhatsApp CRM bridge's entries in the agent's "config.yaml": the bridge plugin among the enabled plugins,
// and the sales agent's webhook addresses and the bridge secret in the agent's WhatsApp platform entries.
//
// The edit is one read-change-write of the file's AgentConfigStore (sales_agent/vantor_config.h): under the
// store's lock, replaced through a unique temporary sibling, owner-only. A file that does not parse is never
// written; a document that parses but is not a mapping is replaced by the bridge's keys alone. Comments and the
// old layout do not survive the rewrite; keys keep their order.
//
// Thread-safety: any thread; blocking file work (callers on the async runtime use the blocking pool).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "core/yaml_document.h"
#include "sales_agent/bridge_config.h"

namespace tovik::sales_agent {

inline constexpr std::string_view kBridgePluginEntry = "platforms/salesagent-whatsapp";
// The port of the bridge the agent's WhatsApp platform runs, written for the sales agent's platform.
inline constexpr std::int64_t kWhatsappBridgePort = 3010;

// Changes the document as the bridge's state asks (a document that is not a mapping becomes an empty mapping
// first):
//   plugins.enabled                  lists "platforms/salesagent-whatsapp" once when on; no copy of it when off
//   whatsapp, platforms.whatsapp     on: enabled true and the three CRM keys in extra; off: the three keys
//                                    taken out of extra ("enabled" and the other keys stay)
//   platforms.salesagent_whatsapp    enabled false and extra replaced by the six bridge keys, on and off
// Every mapping on the way is made one: an absent key gets an empty mapping at the end, a key holding anything
// else (a tagged value included) gets one in its place.
void apply_whatsapp_bridge_entries(yaml::Value& doc, const BridgeConfig& bridge);

// Applies the bridge's entries to the file at config_path and logs INFO "wrote WhatsApp CRM bridge config to
// Tovik config.yaml" (`enabled`, `path`). A missing or blank file starts from an empty document and is created
// with its folder. Errors (the file untouched by the first two): "read {path}", "parse YAML at {path}",
// "create vantor config parent dir at {dir}", "serialize vantor config", "write {path}".
Result<void> apply_whatsapp_bridge_config(const std::filesystem::path& config_path, const BridgeConfig& bridge);
// The same on the Tovik home's "config.yaml".
Result<void> apply_whatsapp_bridge_config(const BridgeConfig& bridge);

}  // namespace tovik::sales_agent
