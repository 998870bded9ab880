/*
 * Chooses the folder that holds the sales agent's data. The candidate folders are gathered from
 * the process once per call, the primary root is tested first, and then the older places in a
 * fixed order. Taking the folders as a parameter keeps the choice itself independent of the
 * process environment.
 */
#include "sales_agent/data_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/env_overlay.h"
#include "platform/known_folders.h"
#include "state/environment.h"

namespace tovik::sales_agent {

namespace fs = std::filesystem;

namespace {

// The file system can report on the path, whatever kind of entry it is (a link is followed).
bool exists_any(const fs::path& p) {
  // Any failure of stat counts as absent, so a dangling link or a folder that may not be searched
  // looks the same as no entry.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

DataRootFolders DataRootFolders::of_process() {
  DataRootFolders f;
  f.tovik_home = state::tovik_home_dir();
  // The application's own folders are named after the built-in (production) identifier.
  if (auto local = platform::local_data_dir())
    f.app_local_data = *local / state::app_identifier(state::AppEnv::Production);
  if (auto app_roaming = state::app_data_dir()) f.app_roaming_data = *app_roaming;
  if (auto roaming = platform::roaming_data_dir()) f.roaming_data = *roaming;
  if (auto appdata = platform::env_var("APPDATA")) f.appdata_env = fs::path(*appdata);
  return f;
}

fs::path primary_sales_agent_root(const fs::path& tovik_home) { return tovik_home / "agents" / "whatsapp-agent"; }

bool has_sales_agent_data(const fs::path& root) {
  // One of the three is enough, and an empty "materials" folder counts. A "data" folder without
  // the database in it does not.
  return exists_any(root / "data" / "sales-agent.sqlite3") || exists_any(root / "materials") ||
         exists_any(root / "bridge-config.json");
}

std::vector<fs::path> legacy_sales_agent_roots(const DataRootFolders& folders) {
  std::vector<fs::path> out;
  auto add = [&](const std::optional<fs::path>& base) {
    if (!base) return;
    // The same place can come up twice: when "APPDATA" names the roaming data folder, both give
    // one "sales-agent" path, kept at its earlier position.
    fs::path candidate = *base / "sales-agent";
    // Component by component, as paths compare.
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
  };
  // The order of these calls is the order of preference when several older folders hold data.
  add(folders.tovik_home / "agents");
  add(folders.app_local_data);
  add(folders.app_roaming_data);
  add(folders.roaming_data);
  add(folders.appdata_env);
  return out;
}

std::vector<fs::path> legacy_sales_agent_roots() { return legacy_sales_agent_roots(DataRootFolders::of_process()); }

fs::path sales_agent_data_root(const DataRootFolders& folders) {
  fs::path primary = primary_sales_agent_root(folders.tovik_home);
  if (has_sales_agent_data(primary)) return primary;
  for (const auto& candidate : legacy_sales_agent_roots(folders))
    if (has_sales_agent_data(candidate)) return candidate;
  // Nothing holds data yet, as on a first run. The folder may not exist, so callers that write
  // must create it.
  return primary;
}

fs::path sales_agent_data_root() { return sales_agent_data_root(DataRootFolders::of_process()); }

}  // namespace tovik::sales_agent
