// The sales agent's data root: the folder of its database ("data/sales-agent.sqlite3"), its materials and
// "bridge-config.json".
//
// Its home is the Tovik home's "agents/whatsapp-agent" folder; older releases kept the same data elsewhere, and a
// folder that still holds it is used where it lies until the start-up migration has moved it. Nothing here is
// cached, nothing is created and nothing fails: every call looks at the file system afresh.
//
// Thread-safety: any thread; path computation and existence tests only.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace tovik::sales_agent {

// The folders the choice is made among. Folders that cannot be resolved are left empty.
struct DataRootFolders {
  std::filesystem::path tovik_home;
  std::optional<std::filesystem::path> app_local_data;    // local application data joined with the identifier
  std::optional<std::filesystem::path> app_roaming_data;  // roaming application data joined with the identifier
  std::optional<std::filesystem::path> roaming_data;      // the roaming application-data folder itself
  std::optional<std::filesystem::path> appdata_env;       // the folder named by "APPDATA"

  // The folders of the running process: the Tovik home, the known folders and the built-in identifier.
  static DataRootFolders of_process();
};

// The Tovik home joined with "agents" and "whatsapp-agent".
std::filesystem::path primary_sales_agent_root(const std::filesystem::path& tovik_home);

// True when root/data/sales-agent.sqlite3, root/materials or root/bridge-config.json exists (of any kind).
bool has_sales_agent_data(const std::filesystem::path& root);

// The older folders, in order, without repeats: the Tovik home's "agents/sales-agent", then "sales-agent" in the
// application's local data folder, its roaming data folder, the roaming data folder itself and "APPDATA".
std::vector<std::filesystem::path> legacy_sales_agent_roots(const DataRootFolders& folders);
std::vector<std::filesystem::path> legacy_sales_agent_roots();

// The primary root when it holds data, else the first older root that does, else the primary root.
std::filesystem::path sales_agent_data_root(const DataRootFolders& folders);
std::filesystem::path sales_agent_data_root();

}  // namespace tovik::sales_agent
