// The component registry: "registry.json", the record of which agents are installed, which version of each runs,
// where it is installed and where its data lives; and the three folder rules of an installed agent.
//
// Never cached: every use loads the whole file, and a change saves the whole value through a temporary file and a
// rename, so a reader without the install lock sees a whole old or new file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace tovik::component {

inline constexpr std::string_view kRegistryLogTarget = "vantor_tovik_lib::component::registry";

struct AppInfo {
  std::string version;
};
constexpr auto json_record(json::Tag<AppInfo>) {
  using R = AppInfo;
  return json::object_record<R>("AppInfo", json::defaulted<&R::version>("version"));
}

struct AgentEntry {
  std::string current_version;
  std::string install_path;
  std::string data_dir;
  std::optional<std::string> venv_python;
  bool enabled = true;
  std::optional<std::uint16_t> port;
  std::optional<std::string> previous_version;
  friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};
constexpr auto json_record(json::Tag<AgentEntry>) {
  using R = AgentEntry;
  return json::object_record<R>("AgentEntry", json::field<&R::current_version>("currentVersion"),
                                json::field<&R::install_path>("installPath"), json::field<&R::data_dir>("dataDir"),
                                json::field<&R::venv_python>("venvPython"), json::field<&R::enabled>("enabled"),
                                json::field<&R::port>("port"), json::field<&R::previous_version>("previousVersion"));
}

// The whole file. The default value is what a load gives when there is no usable file.
struct Registry {
  std::uint32_t schema_version = 2;
  bool migrated = false;
  AppInfo app;
  std::map<std::string, AgentEntry> agents;  // ordered by agent id, byte-wise
};
constexpr auto json_record(json::Tag<Registry>) {
  using R = Registry;
  return json::object_record<R>("Registry", json::field<&R::schema_version>("schemaVersion"),
                                json::defaulted<&R::migrated>("migrated"), json::defaulted<&R::app>("app"),
                                json::defaulted<&R::agents>("agents"));
}

// How the user's local data folder is found. Tests replace it; an empty function restores the system's
// (platform::local_data_dir).
using LocalDataDirResolver = std::function<Result<std::filesystem::path>()>;
void set_local_data_dir_resolver(LocalDataDirResolver resolver);

// The local data folder joined with the application's production identifier, in every environment. Fails with
// "resolve local app-data dir: unknown path" when the folder cannot be found.
Result<std::filesystem::path> local_app_data_dir();
// ".../components/registry.json"; the same failure.
Result<std::filesystem::path> component_registry_path();
// ".../agents/{agent id}", the id unchanged; the same failure.
Result<std::filesystem::path> agent_install_root(std::string_view agent_id);
// The agent home's "agents/{agent id}", with "whatsapp-agent" for exactly "sales-agent". Never fails.
std::filesystem::path agent_data_dir(std::string_view agent_id);

// The registry in the file, or the default registry: silently when the file is missing, unreadable, not UTF-8,
// empty or blank; with WARN "registry.json corrupt; using defaults (R5)" (`path`, `error`) when it does not read.
// Changes nothing on disk.
Registry load_component_registry(const std::filesystem::path& path);

// The registry as it is written: pretty-printed with two spaces, members in table order, absent optional members
// left out, no final newline. Fails with "serialize registry" (a text that is not UTF-8).
Result<std::string> registry_text(const Registry& registry);

// Writes the whole registry through "registry.json.tmp" and a rename. A registry.json that is a file but does not
// load (not readable as UTF-8 or against the reading rules; an empty or blank file is simply replaced) is first
// renamed to "registry.json.corrupt-{UTC time}" beside it, with WARN "corrupt registry.json moved aside
// (continuing)" (`path`, `kept`). Fails with "create registry dir {}", "keep corrupt registry {}",
// "serialize registry", "write {}" (the temporary path) or "rename {} -> {}"; the temporary file goes on failure.
Result<void> save_component_registry(const std::filesystem::path& path, const Registry& registry);

// Inserts or replaces the entry of agent_id in the value (not on disk).
void upsert_registry_agent(Registry& registry, std::string agent_id, AgentEntry entry);

}  // namespace tovik::component
