// Connector skills: the skill folder a page-given install path names, and the skill's own ".env" file.
//
// A connector ("norquil" or "norqstore") brings a skill for the agent, a folder normally below the Tovik home's
// "skills" folder. `resolve_skill_dir` is the one rule for skill folders (the installer uses it too): a relative
// path is taken below "<Tovik home>/skills", an absolute one only when it lies there already; links are resolved
// before the check, so no path, relative or absolute, leads out of that folder.
//
// `sync_skill_env` merges the page's environment hints and the connector's config-folder key into the ".env";
// `clear_skill_env` takes the connector's four keys out again and deletes the file when nothing else is left.
// The file is read whole and replaced whole through a temporary sibling of its own (core::atomic_write), readable
// by its owner only.
//
// Everything here blocks on the file system and keeps no state between calls: the commands run it on the
// runtime's blocking pool. Any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

#include "connectors/credential_files.h"

namespace tovik::skills {

inline constexpr const char* kConnectorCredentialsTarget = "vantor_tovik_lib::connector_credentials";

// The connector types and their managed folders are the connectors' own.
using connectors::managed_connector_dir;
using connectors::normalize_connector_type;

// A resolved skill folder: the path to work in, and its display text as the page gets it back.
struct SkillDir {
  std::filesystem::path path;
  std::string display;
};

// The skill folder of an install path. Errors: "skill install path is empty" (blank, or "." components only),
// "skill install path is invalid: {}" (the trimmed path) for "..", a leading "\", a drive ("C:tools", "C:\x"),
// a network share, and any path that, links resolved, does not lie inside "<Tovik home>/skills".
Result<SkillDir> resolve_skill_dir(std::string_view install_path);

// The key of one ".env" line (without its line ending): the text before the first "=", trimmed, for a line that
// is no comment and has one; nothing otherwise. "export NAME=v" has the key "export NAME".
std::optional<std::string> parse_env_key(std::string_view line);

struct ConnectorSkillEnvSyncInput {
  std::string connector_type;
  std::string skill_install_path;
  std::optional<std::map<std::string, std::string>> env_hints;
};
constexpr auto json_record(json::Tag<ConnectorSkillEnvSyncInput>) {
  using R = ConnectorSkillEnvSyncInput;
  return json::record<R>("ConnectorSkillEnvSyncInput", json::field<&R::connector_type>("connectorType"),
                         json::field<&R::skill_install_path>("skillInstallPath"),
                         json::field<&R::env_hints>("envHints"));
}

struct ConnectorSkillEnvClearInput {
  std::string connector_type;
  std::string skill_install_path;
};
constexpr auto json_record(json::Tag<ConnectorSkillEnvClearInput>) {
  using R = ConnectorSkillEnvClearInput;
  return json::record<R>("ConnectorSkillEnvClearInput", json::field<&R::connector_type>("connectorType"),
                         json::field<&R::skill_install_path>("skillInstallPath"));
}

struct ConnectorSkillEnvSyncResult {
  std::string connector_type;
  std::string skill_dir;
  std::string env_file;
  std::vector<std::string> written_keys;
};
constexpr auto json_record(json::Tag<ConnectorSkillEnvSyncResult>) {
  using R = ConnectorSkillEnvSyncResult;
  return json::record<R>("ConnectorSkillEnvSyncResult", json::field<&R::connector_type>("connectorType"),
                         json::field<&R::skill_dir>("skillDir"), json::field<&R::env_file>("envFile"),
                         json::field<&R::written_keys>("writtenKeys"));
}

struct ConnectorSkillEnvClearResult {
  std::string connector_type;
  std::string skill_dir;
  std::string env_file;
  std::vector<std::string> removed_keys;
  bool env_file_removed = false;
};
constexpr auto json_record(json::Tag<ConnectorSkillEnvClearResult>) {
  using R = ConnectorSkillEnvClearResult;
  return json::record<R>("ConnectorSkillEnvClearResult", json::field<&R::connector_type>("connectorType"),
                         json::field<&R::skill_dir>("skillDir"), json::field<&R::env_file>("envFile"),
                         json::field<&R::removed_keys>("removedKeys"),
                         json::field<&R::env_file_removed>("envFileRemoved"));
}

// Merges the hints (keys trimmed, blank keys dropped, values without CR and LF) and the config-folder key into the
// ".env": earlier lines of those keys go, everything else stays in place, and the merged keys follow in key order.
// Errors, nothing written: the two above, "connector {} env hint key is invalid: {}" (a key that is not
// [A-Za-z_][A-Za-z0-9_]*), "connector {} env hints are empty", "read {}: {}", and the write's own.
Result<ConnectorSkillEnvSyncResult> sync_skill_env(ConnectorSkillEnvSyncInput input);

// Takes the connector's four keys out of the ".env"; deletes the file when no line is left. A missing file is
// left missing. Errors: the two above, "read {}: {}", "remove {}: {}", and the write's own.
Result<ConnectorSkillEnvClearResult> clear_skill_env(ConnectorSkillEnvClearInput input);

}  // namespace tovik::skills
