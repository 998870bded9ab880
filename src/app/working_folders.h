// The four folders the application works in: the project root, the agent core folder, the sales-agent code
// folder and the sales-agent database file.
//
// The same program runs from a development checkout, from an installation whose executable folder holds the
// agent core, and from an application-bundle layout; each folder is the first of an ordered list of candidates
// that qualifies, and an environment variable overrides each choice. Resolution never fails (every list ends in
// a fallback used whether it exists or not), never logs and creates nothing.
//
// Thread-safety: any thread; reads the environment and the file system only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sales_agent/data_root.h"

namespace tovik::app {

// Environment overrides; a value counts when set and valid UTF-8, and is used unchanged (even when empty), except
// that a relative project root is made absolute (see resolve_project_root).
inline constexpr const char* kProjectRootVariable = "VANTOR_TOVIK_PROJECT_ROOT";
inline constexpr const char* kCoreDirVariable = "VANTOR_CORE_DIR";
inline constexpr const char* kSalesAgentDirVariable = "VANTOR_TOVIK_SALES_AGENT_DIR";
// The user's profile folder, one of the project-root candidates; it counts whenever it is set.
inline constexpr const char* kProfileVariable = "HOME";

// The sub-folder that marks the root of a development checkout: its native shell sources.
inline constexpr const char* kCheckoutMarker = "src/shell/gtk";

// What resolution looks at. of_process() reads the running process; tests build their own.
struct FolderProbe {
  // The raw value of an environment variable, or nothing when it is unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  std::optional<std::filesystem::path> current_dir;  // nothing when it cannot be determined
  std::optional<std::filesystem::path> executable;   // the running program's path, links resolved
  // The shell's resource folder; here the executable's folder, as an installation lays it out.
  std::function<Result<std::filesystem::path>()> resource_dir;
  // The folders the sales agent's data root is chosen among.
  std::function<sales_agent::DataRootFolders()> data_root_folders;

  static FolderProbe of_process();
};

struct WorkingFolders {
  std::filesystem::path project_root;
  std::filesystem::path vantor_core_dir;
  std::filesystem::path sales_agent_dir;
  std::filesystem::path sales_agent_db_path;
};

// The first of `start` and its ancestors (nearest first) with the checkout marker as a directory.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& start);

// The executable's folder when it holds a "vantor-agent" directory (an installation).
std::optional<std::filesystem::path> packaged_install_dir(const FolderProbe& probe);
std::optional<std::filesystem::path> packaged_install_dir();

// "Contents/Resources" when the executable lies in "Contents/MacOS" and that folder is a directory.
std::optional<std::filesystem::path> bundle_resource_dir(const FolderProbe& probe);

// Absolute whenever the working folder is known: a relative choice (an override, the profile folder, an empty
// override) is joined to the working folder as text, without resolving links or "." and "..".
std::filesystem::path resolve_project_root(const FolderProbe& probe);
std::filesystem::path resolve_vantor_core_dir(const std::filesystem::path& project_root, const FolderProbe& probe);
std::filesystem::path resolve_sales_agent_dir(const std::filesystem::path& project_root, const FolderProbe& probe);
// Below the sales agent's data root, never below the project root or the code folder.
std::filesystem::path resolve_sales_agent_db_path(const std::filesystem::path& project_root, const FolderProbe& probe);

// All four, in the order start-up resolves them.
WorkingFolders resolve_working_folders(const FolderProbe& probe);

}  // namespace tovik::app
