// "bridge-config.json" in the sales agent's data root: the WhatsApp CRM bridge's own settings (whether it is on,
// the secret it shares with the sales agent, and its local server's port).
//
// The file is read leniently (anything unusable reads as the defaults, and is left on disk until the next save)
// and written whole through a temporary sibling that is renamed over it, readable by its owner only, so that a
// save cut short never tears the file and loses the secret.
//
// Thread-safety: any thread; synchronous file work. Saves of the file take turns (core::atomic_write); the bridge
// switch holds its own turn across its read and save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace tovik::sales_agent {

inline constexpr std::string_view kBridgeConfigFileName = "bridge-config.json";
inline constexpr std::string_view kBridgeConfigLogTarget = "vantor_tovik_lib::sales_agent::bridge_config";

struct BridgeConfig {
  bool enabled = false;
  std::string shared_secret;
  std::uint16_t local_server_port = 18790;

  friend bool operator==(const BridgeConfig&, const BridgeConfig&) = default;
};
constexpr auto json_record(json::Tag<BridgeConfig>) {
  using R = BridgeConfig;
  return json::record<R>("BridgeConfig", json::field<&R::enabled>("enabled"),
                         json::field<&R::shared_secret>("shared_secret"),
                         json::field<&R::local_server_port>("local_server_port"));
}

// The record in data_root/bridge-config.json. A missing or unreadable file, or one that is not UTF-8, gives the
// defaults silently; a text that does not read as the record (an object of the three keys, or an array of their
// three values) gives the defaults after WARN "bridge-config.json parse failed; resetting" (`error`, `path`).
// Never writes.
BridgeConfig read_bridge_config(const std::filesystem::path& data_root);

// The file's text: the three keys in order, two blanks of indentation, no final line break.
std::string bridge_config_text(const BridgeConfig& config);

// Saves the record, creating the data root (and its missing parents, mode 0700) when needed. The file is created
// mode 0600. On failure the old file stays whole. Errors: "create bridge-config parent dir at {dir}",
// "serialize bridge-config", "write {path}", each over the system's error.
Result<void> write_bridge_config(const std::filesystem::path& data_root, const BridgeConfig& config);

// Gives the record a fresh secret (a random version-4 UUID, lower-case and hyphenated) when its secret is blank
// after trimming Unicode white space; a secret with any other character stays exactly as it is. Fails with
// "generate bridge secret" (the record unchanged) when the system's random source fails.
Result<void> ensure_bridge_secret(BridgeConfig& config);

}  // namespace tovik::sales_agent
