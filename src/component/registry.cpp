/*
 * Reads and writes the registry as one whole JSON value and derives an agent's folders. A change
 * runs as load, edit of the value, then save. Load and save judge an existing file by the same
 * parse: load answers a corrupt one with defaults and leaves it alone, while save moves it aside
 * before writing. The mutex covers only the replaceable folder resolver, so a load-change-save
 * sequence needs exclusion from its caller, or the later save drops the earlier one's change.
 */
#include "component/registry.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utc_stamp.h"
#include "platform/file_read.h"
#include "platform/known_folders.h"
#include "state/environment.h"

namespace tovik::component {
namespace fs = std::filesystem;

namespace {

std::mutex resolver_mutex;
LocalDataDirResolver& resolver_slot() {
  static LocalDataDirResolver resolver;
  return resolver;
}

// The resolver is copied under the lock and called after its release, so a slow one holds up
// nobody and one that calls set_local_data_dir_resolver does not deadlock on this non-recursive
// mutex.
Result<fs::path> resolve_local_data_dir() {
  LocalDataDirResolver resolver;
  {
    std::lock_guard lock(resolver_mutex);
    resolver = resolver_slot();
  }
  return resolver ? resolver() : platform::local_data_dir();
}

// Blank as the reader sees it: only spaces, tabs, carriage returns and line feeds.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Why the text does not load, or nothing when it loads.
std::optional<Error> load_fault(std::string_view text, Registry* out) {
  // A null `out` only tests the text; on a fault `out` keeps its old value.
  auto registry = json::read_json<Registry>(text);
  if (!registry) return std::move(registry.error());
  if (out) *out = std::move(*registry);
  return std::nullopt;
}

// Moves a registry file that is there but does not load out of the save's way, so that its entries are not lost.
Result<void> keep_corrupt_registry(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  auto text = platform::read_file(path);
  // Blank text is no valid JSON, so it has to be let through before the parse or it would be kept
  // as corrupt. A file that cannot be read passes both tests and is moved.
  if (text && blank(*text)) return {};
  if (text && core::valid_utf8(*text) && !load_fault(*text, nullptr)) return {};
  const std::string base = path.filename().string() + ".corrupt-" + core::utc_stamp(std::chrono::system_clock::now());
  fs::path kept = path.parent_path() / base;
  // A rename may replace an existing file, so a free name is sought first: if
  // "registry.json.corrupt-T" and "registry.json.corrupt-T-1" exist, the file becomes
  // "registry.json.corrupt-T-2".
  for (int n = 1; fs::exists(kept, ec); ++n) kept = path.parent_path() / fmt::format("{}-{}", base, n);
  fs::rename(path, kept, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("keep corrupt registry {}", path.string())));
  log::warn(kRegistryLogTarget, "corrupt registry.json moved aside (continuing)", {{"path", path}, {"kept", kept}});
  return {};
}

nlohmann::ordered_json entry_json(const AgentEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["currentVersion"] = entry.current_version;
  out["installPath"] = entry.install_path;
  out["dataDir"] = entry.data_dir;
  if (entry.venv_python) out["venvPython"] = *entry.venv_python;
  out["enabled"] = entry.enabled;
  if (entry.port) out["port"] = *entry.port;
  if (entry.previous_version) out["previousVersion"] = *entry.previous_version;
  return out;
}

}  // namespace

void set_local_data_dir_resolver(LocalDataDirResolver resolver) {
  std::lock_guard lock(resolver_mutex);
  resolver_slot() = std::move(resolver);
}

Result<fs::path> local_app_data_dir() {
  auto dir = resolve_local_data_dir();
  // The resolver's own error is dropped for this fixed text, which the path functions built on
  // this one pass on.
  if (!dir) return fail("resolve local app-data dir: unknown path");
  return *dir / std::string(state::app_identifier(state::AppEnv::Production));
}

Result<fs::path> component_registry_path() { return TRY(local_app_data_dir()) / "components" / "registry.json"; }

Result<fs::path> agent_install_root(std::string_view agent_id) {
  return TRY(local_app_data_dir()) / "agents" / std::string(agent_id);
}

fs::path agent_data_dir(std::string_view agent_id) {
  // "sales-agent" and "whatsapp-agent" therefore share one data folder, though their install roots
  // differ.
  return state::tovik_home_dir() / "agents" / (agent_id == "sales-agent" ? "whatsapp-agent" : std::string(agent_id));
}

Registry load_component_registry(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text || !core::valid_utf8(*text) || blank(*text)) return Registry{};
  Registry registry;
  if (auto fault = load_fault(*text, &registry)) {
    log::warn(kRegistryLogTarget, "registry.json corrupt; using defaults (R5)",
              {{"path", path}, {"error", log::plain(fault->text())}});
    return Registry{};
  }
  return registry;
}

Result<std::string> registry_text(const Registry& registry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = registry.schema_version;
  out["migrated"] = registry.migrated;
  out["app"] = nlohmann::ordered_json{{"version", registry.app.version}};
  // The ordered object is a list of members whose every insertion by key looks through all of them first: with
  // thousands of agents that is quadratic. The map's ids are unique and in order already, so each member is added
  // at the end without a look.
  auto agents = nlohmann::ordered_json::object();
  // ordered_json's object type derives from this vector, so the cast reaches the base's
  // emplace_back, which does not check for duplicate keys.
  auto& members = static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(
      agents.get_ref<nlohmann::ordered_json::object_t&>());
  members.reserve(registry.agents.size());
  for (const auto& [id, entry] : registry.agents) members.emplace_back(id, entry_json(entry));
  out["agents"] = std::move(agents);
  try {
    // With its default error handler, dump throws on a string that is not valid UTF-8.
    return out.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).context("serialize registry"));
  }
}

Result<void> save_component_registry(const fs::path& path, const Registry& registry) {
  // A bare file name has an empty parent, and there is no folder to create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("create registry dir {}", parent.string())));
  }
  // Serialized before the disk file is touched, so a registry that cannot be written as JSON
  // leaves the old file in place.
  const std::string text = TRY(registry_text(registry));
  // Must come before the write, whose final rename would replace the corrupt file and lose its
  // entries.
  TRY(keep_corrupt_registry(path));
  core::AtomicWriteOptions options;
  auto written = core::atomic_write(path, text, options);
  if (!written) {
    const auto& failure = written.error();
    if (failure.stage == core::AtomicWriteError::Stage::Rename)
      return fail(Error(failure.system_error)
                      .context(fmt::format("rename {} -> {}", failure.temp_path.string(), failure.target.string())));
    return fail(Error(failure.system_error).context(fmt::format("write {}", failure.temp_path.string())));
  }
  return {};
}

void upsert_registry_agent(Registry& registry, std::string agent_id, AgentEntry entry) {
  // The whole entry is replaced, not merged: if the old one had port 8080 and the new one has
  // none, the port is gone.
  registry.agents.insert_or_assign(std::move(agent_id), std::move(entry));
}

}  // namespace tovik::component
