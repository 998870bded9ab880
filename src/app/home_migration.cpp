/*
 * Copies sales data from an older folder to its present place and rewrites an outdated working
 * folder in config.yaml. The data passes through a staging folder, a size check and a rename
 * before the database is snapshotted. The target's existence is what marks that work as done, so
 * nothing may create it before the migration has run. The file helpers hand failures up as
 * Results, which the two migrations turn into log lines and report texts. The path repair is
 * independent of the copy and recognises former installations by the built-in name list.
 */
#include "app/home_migration.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/env_overlay.h"
#include "platform/known_folders.h"
#include "sales_agent/data_root.h"
#include "sales_agent/vantor_config.h"
#include "state/environment.h"

namespace tovik::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStartupLogTarget = "vantor_tovik_lib";

// The folder names older releases were installed under.
constexpr std::string_view kLegacyInstallDirNamesJson = R"json({
  "comment": "Folder names of former installations. A terminal working folder in the agent's config.yaml that names one of them and no longer exists is pointed at the current installation.",
  "names": [
    "vantor-tovik-uat",
    "vantor-tovik-dev",
    "vantor-tovik",
    "Vantor-Tovik-UAT",
    "Vantor-Tovik-Dev",
    "Vantor-Tovik"
  ]
})json";

std::string p(const fs::path& path) { return path.string(); }

// Any kind of entry, a dangling link included.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Bridges std::filesystem's error codes to Result, so that callers can use TRY. The context text
// is built by the caller on success too.
Result<void> ec_result(const std::error_code& ec, std::string context) {
  if (!ec) return {};
  return fail(Error(ec.message()).context(std::move(context)));
}

// Lists a folder: each entry's name, or the listing error.
Result<std::vector<fs::directory_entry>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("read dir {}", p(dir))));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment sets ec and leaves the iterator at the end, so the loop stops without
  // saying why; this check keeps a partial listing from passing as a full one.
  if (ec) return fail(Error(ec.message()).context(fmt::format("read dir {}", p(dir))));
  return entries;
}

// Does not follow links, so the tree walks cannot run in circles through a link to a parent
// folder. A status that cannot be read answers false.
bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

// A path's size as its metadata gives it (links followed).
Result<std::uintmax_t> size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::generic_category().message(errno));
  return static_cast<std::uintmax_t>(st.st_size);
}

// Quotes and escapes the texts so that the whole list stays on one log line: the items x and say
// "hi" become ["x", "say \"hi\""].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The text of a path's last component: "" when it has none or ends in "..".
std::string last_component(std::string_view path) {
  std::string last;
  std::size_t i = 0;
  // Empty and "." parts never replace the last name found: "/opt/Vantor-Tovik/./" gives
  // "Vantor-Tovik", while "/opt/Vantor-Tovik/.." gives "". The bound includes size() because a
  // trailing slash leaves one empty part there.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") last = std::string(part);
    i = slash + 1;
  }
  return last == ".." ? std::string() : last;
}

std::int64_t system_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the folder names.
  return secs.count() < 0 ? 0 : secs.count();
}

// One attempt: copy, check and promote the candidate, then snapshot the database. Answers whether a snapshot was
// taken, or the failure and whether the data was already in place when it happened.
struct AttemptFailure {
  Error error;
  // Steers the caller: true ends the search and counts as migrated, false lets it go on to the
  // next candidate.
  bool promoted = false;
};

std::expected<bool, AttemptFailure> migrate_one(const SalesDataMigration& m, const fs::path& candidate,
                                                const fs::path& target) {
  // Read afresh for each name, so the staging and snapshot folders may carry different seconds.
  auto now = [&] { return m.now_seconds ? std::max<std::int64_t>(m.now_seconds(), 0) : system_seconds(); };
  fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (auto r = ec_result(ec, fmt::format("create parent dir {}", p(parent))); !r)
    return std::unexpected(AttemptFailure{std::move(r.error())});

  // Staging lies in the target's own parent so that the promotion is a plain rename and the target
  // never shows a half-copied tree. At second 1000 the name is "whatsapp-agent.migrating-1000".
  fs::path staging = parent / fmt::format("{}.migrating-{}", target.filename().string(), now());
  Result<void> moved = copy_dir_recursive(candidate, staging);
  // From here `moved` carries the first failure, and each later step runs only while it still
  // holds success.
  if (moved) {
    if (m.after_copy) m.after_copy(staging);
    moved = verify_copied_tree(candidate, staging);
  }
  if (moved) {
    fs::rename(staging, target, ec);
    moved = ec_result(ec, fmt::format("promote staging {} to final", p(staging)));
  }
  if (!moved) {
    // Best effort: `moved` already holds the failure to report, so what the removal writes into ec
    // is not read.
    fs::remove_all(staging, ec);
    return std::unexpected(AttemptFailure{std::move(moved.error())});
  }

  fs::path db = target / "data" / "sales-agent.sqlite3";
  // The data is in place from here on, so later failures carry promoted = true. Data without a
  // database file is still a success, just one without a snapshot.
  if (!fs::is_regular_file(db, ec)) return false;
  fs::path snapshot_dir = target / "data" / ".backups" / fmt::format("pre-tovik-{}", now());
  fs::create_directories(snapshot_dir, ec);
  if (auto r = ec_result(ec, fmt::format("create DB snapshot dir {}", p(snapshot_dir))); !r)
    return std::unexpected(AttemptFailure{std::move(r.error()), true});
  fs::path snapshot = snapshot_dir / "sales-agent.sqlite3";
  fs::copy_file(db, snapshot, fs::copy_options::overwrite_existing, ec);
  if (auto r = ec_result(ec, fmt::format("snapshot DB to {}", p(snapshot))); !r)
    return std::unexpected(AttemptFailure{std::move(r.error()), true});
  return true;
}

}  // namespace

SalesDataMigration SalesDataMigration::of_process() {
  SalesDataMigration m;
  m.env = [](std::string_view name) { return platform::env_var(name); };
  if (auto home = platform::home_dir()) m.profile = *home;
  m.legacy_roots = [] { return sales_agent::legacy_sales_agent_roots(); };
  m.now_seconds = system_seconds;
  return m;
}

// An explicit home, an unknown profile or an existing target each return an empty report, for
// which log_migration_report logs nothing. Any value `env` returns counts as an explicit home,
// even an empty text.
MigrationReport migrate_legacy_sales_data(const SalesDataMigration& m) {
  MigrationReport report;
  // The user chose the home folder: its data is where they put it.
  if (m.env && (m.env("TOVIK_HOME") || m.env("VANTOR_HOME"))) return report;
  if (!m.profile) return report;
  fs::path target = *m.profile / ".tovik" / "agents" / "whatsapp-agent";
  // A plain file or a dangling link at this place also counts as present and ends the migration.
  if (present(target)) return report;

  // At most two candidates: the profile's former folder first, then the first legacy root that
  // holds data. Roots after that one are not tried, even when its copy fails.
  std::vector<fs::path> candidates{*m.profile / ".tovik" / "agents" / "sales-agent"};
  if (m.legacy_roots)
    for (const auto& root : m.legacy_roots())
      if (sales_agent::has_sales_agent_data(root)) {
        candidates.push_back(root);
        break;
      }

  for (const auto& candidate : candidates) {
    // The profile's folder was listed without a look inside, so the data test is needed here too.
    if (candidate == target || !sales_agent::has_sales_agent_data(candidate)) continue;
    auto attempt = migrate_one(m, candidate, target);
    if (attempt) {
      report.sales_data_migrated = true;
      log::info(kHomeMigrationLogTarget, "migrated CRM data to ~/.tovik/agents/whatsapp-agent",
                {{"from", candidate}, {"to", target}, {"db_snapshot", *attempt}});
      break;
    }
    if (attempt.error().promoted) {
      // The data is in place and the old folder untouched; only the extra copy of the database is missing.
      // Trying another folder now would only fail on the target that exists.
      std::string text =
          fmt::format("CRM data migrated but the database snapshot failed: {}", attempt.error().error.text());
      log::error(kHomeMigrationLogTarget, text);
      report.errors.push_back(std::move(text));
      report.sales_data_migrated = true;
      log::info(kHomeMigrationLogTarget, "migrated CRM data to ~/.tovik/agents/whatsapp-agent",
                {{"from", candidate}, {"to", target}, {"db_snapshot", false}});
      break;
    }
    std::string text = fmt::format("CRM data migration failed: {}", attempt.error().error.text());
    log::error(kHomeMigrationLogTarget, text);
    // The loop goes on, so a report can hold this error and still end as migrated through the next
    // candidate.
    report.errors.push_back(std::move(text));
  }
  return report;
}

MigrationReport migrate_legacy_sales_data() { return migrate_legacy_sales_data(SalesDataMigration::of_process()); }

void log_migration_report(const MigrationReport& report) {
  // Errors take precedence: a run that migrated the data but missed the snapshot is logged as a
  // warning, not as applied.
  if (!report.errors.empty()) {
    std::string errors = debug_list(report.errors);
    log::warn(kStartupLogTarget, "legacy CRM data migration finished with errors", {{"errors", log::plain(errors)}});
  } else if (report.sales_data_migrated) {
    log::info(kStartupLogTarget, "legacy CRM data migration applied", {{"sales_data_migrated", true}});
  }
}

// Stops at the first failure and leaves what it has copied; migrate_one removes that with the
// staging folder.
Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  TRY(ec_result(ec, fmt::format("create {}", p(destination))));
  auto entries = TRY(list_dir(source));
  for (const auto& entry : entries) {
    fs::path name = entry.path().filename();
    if (is_real_dir(entry)) {
      TRY(copy_dir_recursive(entry.path(), destination / name));
      continue;
    }
    fs::path to = destination / name;
    // copy_file follows links and accepts regular files only, so a dangling link, a link to a
    // folder or a socket fails the whole copy.
    fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
    TRY(ec_result(ec, fmt::format("copy {} -> {}", p(entry.path()), p(to))));
  }
  return {};
}

// Walks the source only, so extra files in the copy go unnoticed. Sizes are read through links,
// matching copy_file, which writes the linked file's content.
Result<void> verify_copied_tree(const fs::path& source, const fs::path& copy) {
  auto entries = TRY(list_dir(source));
  for (const auto& entry : entries) {
    fs::path name = entry.path().filename();
    fs::path copied = copy / name;
    if (is_real_dir(entry)) {
      TRY(verify_copied_tree(entry.path(), copied));
      continue;
    }
    // Asked first so that an absent copy gets its own message instead of a bare stat error.
    if (!size_of(copied)) return fail("missing copied file: {} -> {}", p(entry.path()), p(copied));
    auto source_size = TRY_CTX(size_of(entry.path()), fmt::format("stat {}", p(entry.path())));
    auto copy_size = TRY_CTX(size_of(copied), fmt::format("stat {}", p(copied)));
    if (source_size != copy_size)
      return fail("size mismatch after copy: {} ({} bytes) != {} ({} bytes)", p(entry.path()), source_size, p(copied),
                  copy_size);
  }
  return {};
}

Result<std::vector<std::string>> parse_legacy_install_dir_names(std::string_view json) {
  auto parsed = tovik::json::parse_tree<nlohmann::json>(json);
  if (!parsed) return fail("invalid tovik_legacy_install_dir_names.json: not a JSON document");
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return fail("invalid tovik_legacy_install_dir_names.json: not a JSON object");
  auto names = doc.find("names");
  if (names == doc.end()) return fail("invalid tovik_legacy_install_dir_names.json: missing field `names`");
  if (!names->is_array()) return fail("invalid tovik_legacy_install_dir_names.json: `names` is not an array");
  std::vector<std::string> out;
  for (const auto& n : *names) {
    // One wrong entry refuses the whole list; an empty array is accepted and gives an empty list.
    if (!n.is_string()) return fail("invalid tovik_legacy_install_dir_names.json: a name is not a string");
    out.push_back(n.get<std::string>());
  }
  return out;
}

const std::vector<std::string>& legacy_install_dir_names() {
  // The language runs this initialiser once, even when several threads call first. The text is
  // compiled in, so a parse failure cannot come from a user's files and ends the process.
  static const std::vector<std::string> names = [] {
    auto parsed = parse_legacy_install_dir_names(kLegacyInstallDirNamesJson);
    if (!parsed) {
      fmt::print(stderr, "{}\n", parsed.error().text());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return names;
}

void migrate_stale_install_paths(const fs::path& install_dir, const fs::path& config_path) {
  std::string old_cwd;
  std::string new_cwd = install_dir.string();
  // The edit answers true only after changing the document; each false leaves it as it was, and
  // that outcome is not logged.
  auto written = sales_agent::AgentConfigStore::of(config_path).update([&](yaml::Value& doc) -> Result<bool> {
    yaml::Mapping* root = doc.untagged().as_mapping();
    if (!root) return false;
    yaml::Value* terminal = root->find("terminal");
    if (!terminal || !terminal->is_mapping()) return false;
    yaml::Value* cwd = terminal->as_mapping()->find("cwd");
    if (!cwd || !cwd->is_string()) return false;
    std::string path = std::string(core::trim_white_space(*cwd->as_string()));
    // Cuts the four-character Windows long-path prefix from the local copy, so that the checks
    // below see the path alone.
    if (path.starts_with("\\\\?\\")) path.erase(0, 4);
    if (path.empty()) return false;
    std::error_code ec;
    // A relative path is looked up from the process's current folder.
    if (fs::exists(path, ec)) return false;  // the working folder is not stale
    std::string name = last_component(path);
    const auto& names = legacy_install_dir_names();
    // The whole name must match, case included: a missing "/srv/Vantor-Tovik" is repaired, a
    // missing "/srv/my-project" stays as the user wrote it.
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    // Saved before the overwrite, untrimmed, for the log line after the update.
    old_cwd = *cwd->as_string();
    *cwd = yaml::Value::string(new_cwd);
    return true;
  });
  if (!written) {
    log::warn(kStartupLogTarget, "migrate stale install paths in config.yaml failed", {{"error", written.error()}});
    return;
  }
  if (*written)
    log::info(sales_agent::kVantorConfigLogTarget, "migrated stale terminal.cwd in vantor config.yaml",
              {{"old_cwd", old_cwd}, {"new_cwd", new_cwd}});
}

void migrate_stale_install_paths(const fs::path& install_dir) {
  migrate_stale_install_paths(install_dir, state::tovik_home_dir() / sales_agent::kAgentConfigFileName);
}

}  // namespace tovik::app
