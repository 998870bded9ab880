// Start-up repairs of data left by older releases. Both run on every start, before the shared state is built,
// and find nothing to do once their work is done; neither ever stops the start.
//
// 1. The legacy sales-data migration copies the sales agent's data (database, materials, bridge configuration)
//    from an older folder into ".tovik/agents/whatsapp-agent" in the profile folder: into a staging folder
//    beside it, checked file by file, renamed into place, then the database is snapshotted. The old folder is
//    never touched.
// 2. The stale install-path repair points the agent's terminal working folder ("terminal" / "cwd" in
//    config.yaml) at the current installation when it still names a former installation folder that is gone.
//
// Thread-safety: both run synchronously on the start-up thread with blocking file work; the name list may be
// read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovik::app {

inline constexpr const char* kHomeMigrationLogTarget = "vantor_tovik_lib::tovik_home_migration";

struct MigrationReport {
  std::vector<std::string> errors;  // one per failed attempt, in order
  bool sales_data_migrated = false;
};

// What the sales-data migration looks at. of_process() reads the running process; tests build their own.
struct SalesDataMigration {
  std::function<std::optional<std::string>(std::string_view name)> env;  // the application's environment
  std::optional<std::filesystem::path> profile;                          // the user's profile folder
  std::function<std::vector<std::filesystem::path>()> legacy_roots;      // the older data roots, in order
  std::function<std::int64_t()> now_seconds;                             // seconds since 1970 (UTC)
  // Called after a candidate was copied into its staging folder and before the copy is checked. For tests.
  std::function<void(const std::filesystem::path& staging)> after_copy;

  static SalesDataMigration of_process();
};

// Moves the sales agent's data from the first older folder that holds it; logs each attempt.
MigrationReport migrate_legacy_sales_data(const SalesDataMigration& m);
MigrationReport migrate_legacy_sales_data();

// Logs the report as start-up does: WARN with the errors, else INFO when data was migrated, else nothing.
void log_migration_report(const MigrationReport& report);

// Copies a folder tree; links to files are copied as files, everything but real folders is copied as a file.
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);
// Checks that every file of `source` has a copy of the same size in `copy`; contents are not compared.
Result<void> verify_copied_tree(const std::filesystem::path& source, const std::filesystem::path& copy);

// The folder names of former installations, from the built-in list (parsed once).
const std::vector<std::string>& legacy_install_dir_names();
// Reads a name list document: an object with an array of texts "names" (other members ignored).
Result<std::vector<std::string>> parse_legacy_install_dir_names(std::string_view json);

// Repairs a stale terminal working folder in `config_path` (the Tovik home's config.yaml by default); logs the
// outcome and never fails.
void migrate_stale_install_paths(const std::filesystem::path& install_dir, const std::filesystem::path& config_path);
void migrate_stale_install_paths(const std::filesystem::path& install_dir);

}  // namespace tovik::app
