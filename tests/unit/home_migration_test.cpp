/*
 * Exercises the copy of older sales data into the whatsapp-agent folder and the repair of a stale
 * terminal.cwd, using real files below a temporary folder. A shared fixture lays out a profile,
 * three older data folders and a target, and builds a migration whose environment, folder list and
 * clock are injected. Tests then plant files, run the migration and compare folder trees, error
 * texts and leftover staging folders. The after_copy hook lets a test damage the staged copy
 * before it is checked. The path repair tests reuse the fixture's folders but work on config.yaml,
 * and the logging tests inspect the text returned by a helper that runs a closure.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "app/home_migration.h"
#include "core/log.h"
#include "sales_agent/vantor_config.h"
#include "support/forked.h"

namespace tovik::app {
namespace {

namespace fs = std::filesystem;

// Reads in binary so bytes compare exactly. A file that can't be opened gives an empty string, the
// same as an empty file, so callers that need to tell them apart must check existence too.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file below `dir` with its content ("->" and the target for links), for comparing trees.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // A missing folder gives an empty map, the same result as an empty folder.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // Links are tested before folders because is_directory follows a link and would report a
    // linked folder as a plain one. Folders are recorded as "/", so an empty folder missing from a
    // copy still shows up as a difference.
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "/";
    else out[rel] = slurp(e.path());
  }
  return out;
}

class HomeMigration : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1700000000;

  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders. The remove_all below clears what an interrupted run with the same id may have left.
    root_ = fs::temp_directory_path() / fmt::format("home-migration-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "profile");
    profile_ = root_ / "profile";
    // Only the profile folder is created during set-up. The target and the older folders are just
    // paths until a test writes to them, because the existence of the target alone changes what a
    // migration does.
    target_ = profile_ / ".tovik/agents/whatsapp-agent";
    in_home_ = profile_ / ".tovik/agents/sales-agent";
    local_ = root_ / "local/app/sales-agent";
    roaming_ = root_ / "roaming/sales-agent";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent folders and replaces the content of an existing file, so a test can
  // call it repeatedly on one path.
  void file(const fs::path& p, std::string_view content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  SalesDataMigration migration(std::map<std::string, std::string> env = {}) {
    SalesDataMigration m;
    // The map is captured by value because the returned migration outlives this function's
    // argument. A variable present with an empty value gives an engaged optional holding "", while
    // an absent one gives nullopt; NothingToDo depends on that difference.
    m.env = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    m.profile = profile_;
    // As the data root gives them with the default home: the in-home folder comes first.
    m.legacy_roots = [this] { return std::vector<fs::path>{in_home_, local_, roaming_}; };
    // A fixed clock makes the time-stamped names predictable: the staging folder ends in
    // ".migrating-1700000000" and the snapshot folder is "pre-tovik-1700000000".
    m.now_seconds = [] { return kNow; };
    return m;
  }

  // Staging folders are made beside the target, so its parent is the place to search. The
  // existence check comes first because directory_iterator throws on a missing folder, as when
  // nothing was migrated.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (!fs::exists(target_.parent_path())) return out;
    for (const auto& e : fs::directory_iterator(target_.parent_path()))
      if (e.path().filename().string().find(".migrating-") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }

  fs::path root_, profile_, target_, in_home_, local_, roaming_;
};

TEST_F(HomeMigration, EachDataMarkerInEachOlderFolderIsMigrated) {
  struct Case {
    std::string name;
    // Points at a fixture member, which SetUp has filled in before the table is built.
    const fs::path* source;
    std::string marker;
    bool db;
  };
  const Case cases[] = {
      {"database in the home's older folder", &in_home_, "data/sales-agent.sqlite3", true},
      {"materials in the local data folder", &local_, "materials/catalog.pdf", false},
      {"bridge configuration only, in the roaming folder", &roaming_, "bridge-config.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs an absent target, or the folder migrated by the previous case would stop
    // this one. Clearing the older folders as well keeps an earlier source from being picked.
    fs::remove_all(profile_);
    fs::remove_all(root_ / "local");
    fs::remove_all(root_ / "roaming");
    const fs::path& source = *c.source;
    file(source / c.marker, "payload of " + c.marker);
    // A file two levels down shows that the whole folder is carried over and not just the marker
    // that made it count as data.
    file(source / "materials/nested/deep.txt", "deep");
    auto before = tree(source);

    MigrationReport report = migrate_legacy_sales_data(migration());
    // The streamed front() is evaluated only when the expectation fails, that is, when the list
    // has an element.
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_TRUE(report.sales_data_migrated);
    EXPECT_EQ(tree(source), before);  // the source is untouched
    auto copied = tree(target_);
    // The snapshot lies inside the migrated data folder, so it appears in the target's tree but
    // not in the source's.
    fs::path snapshot = target_ / "data/.backups/pre-tovik-1700000000/sales-agent.sqlite3";
    if (c.db) {
      EXPECT_EQ(slurp(snapshot), "payload of data/sales-agent.sqlite3");
      // Erasing a map key does not remove the paths below it, so both folders and the file go one
      // by one. "data" stays, because the source has that folder as well.
      copied.erase("data/.backups");
      copied.erase("data/.backups/pre-tovik-1700000000");
      copied.erase("data/.backups/pre-tovik-1700000000/sales-agent.sqlite3");
    } else {
      // Without a database there is nothing to snapshot, and not even the empty backup folder may
      // appear, which would also upset the tree comparison below.
      EXPECT_FALSE(fs::exists(target_ / "data/.backups"));
    }
    EXPECT_EQ(copied, before);
    EXPECT_TRUE(leftovers().empty());

    // A second run finds the target and does nothing.
    report = migrate_legacy_sales_data(migration());
    EXPECT_TRUE(report.errors.empty());
    EXPECT_FALSE(report.sales_data_migrated);
  }
}

TEST_F(HomeMigration, NothingToDo) {
  // An empty home: nothing found, nothing created.
  MigrationReport report = migrate_legacy_sales_data(migration());
  EXPECT_TRUE(report.errors.empty());
  EXPECT_FALSE(report.sales_data_migrated);
  EXPECT_FALSE(fs::exists(profile_ / ".tovik"));

  // From here on there is data that could be migrated, so each refusal below comes from its own
  // condition and not from a lack of data.
  file(local_ / "bridge-config.json");
  // The user chose the home folder (even as an empty value): their data stays where it is.
  for (const char* var : {"TOVIK_HOME", "VANTOR_HOME"}) {
    // The value is empty on purpose: the variable being set is what counts, so a reader that
    // treats empty as unset would migrate here and fail.
    EXPECT_FALSE(migrate_legacy_sales_data(migration({{var, ""}})).sales_data_migrated) << var;
    EXPECT_FALSE(fs::exists(target_)) << var;
  }
  // No profile folder.
  SalesDataMigration no_profile = migration();
  // The older folders are still listed and local_ still holds data, so only the absent profile can
  // stop this run.
  no_profile.profile.reset();
  EXPECT_FALSE(migrate_legacy_sales_data(no_profile).sales_data_migrated);
  // The target exists, even empty.
  fs::create_directories(target_);
  report = migrate_legacy_sales_data(migration());
  EXPECT_TRUE(report.errors.empty());
  EXPECT_FALSE(report.sales_data_migrated);
  // An existing target is left exactly as found: neither the data in local_ nor a snapshot is
  // merged into it.
  EXPECT_TRUE(fs::is_empty(target_));
}

TEST_F(HomeMigration, SizeMismatchFailsTheAttemptAndTheNextStartTriesAgain) {
  // The text is 12 bytes long and the hook appends 4 ("more"), which gives the 12 and 16 in the
  // expected message.
  file(in_home_ / "data/sales-agent.sqlite3", "twelve bytes");
  SalesDataMigration m = migration();
  // A copied file that changes between the copy and the check, as one still being written would.
  m.after_copy = [](const fs::path& staging) {
    // Append mode keeps the copied bytes and changes only the length. The source is not touched,
    // so every attempt from it starts from 12 bytes again.
    std::ofstream(staging / "data/sales-agent.sqlite3", std::ios::app) << "more";
  };
  MigrationReport report = migrate_legacy_sales_data(m);
  EXPECT_FALSE(report.sales_data_migrated);
  // The in-home folder is also the first older root with data, so it is tried twice.
  std::string staged =
      (target_.parent_path() / "whatsapp-agent.migrating-1700000000/data/sales-agent.sqlite3").string();
  std::string expected =
      fmt::format("CRM data migration failed: size mismatch after copy: {} (12 bytes) != {} (16 bytes)",
                  (in_home_ / "data/sales-agent.sqlite3").string(), staged);
  // Both attempts use the same source and the same fixed time, so the two messages are identical.
  EXPECT_EQ(report.errors, (std::vector<std::string>{expected, expected}));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(leftovers().empty());

  // A failure on the first folder lets the next one be tried.
  file(local_ / "materials/a.png", "png");
  // Counts the attempts across folders: the first, from the in-home folder, is damaged, and later
  // ones are left alone.
  int calls = 0;
  m.after_copy = [&](const fs::path& staging) {
    if (calls++ == 0) std::ofstream(staging / "data/sales-agent.sqlite3", std::ios::app) << "more";
  };
  // Leaves the in-home folder out of the list. It is still tried first on its own, so it now gives
  // one error instead of two before local_ succeeds.
  m.legacy_roots = [this] { return std::vector<fs::path>{local_, roaming_}; };
  report = migrate_legacy_sales_data(m);
  EXPECT_EQ(report.errors, (std::vector<std::string>{expected}));
  EXPECT_TRUE(report.sales_data_migrated);
  // The data comes from local_, which shows that a failed attempt does not block a later folder
  // even though both use the same staging name.
  EXPECT_EQ(slurp(target_ / "materials/a.png"), "png");

  // The next start, without the interference, finds its work done.
  report = migrate_legacy_sales_data(migration());
  EXPECT_TRUE(report.errors.empty());
  EXPECT_FALSE(report.sales_data_migrated);
}

TEST_F(HomeMigration, LinksInsideTheTree) {
  file(in_home_ / "bridge-config.json", "{}");
  file(root_ / "elsewhere/logo.png", "outside");
  fs::create_directories(in_home_ / "materials");
  // An absolute link that leaves the source tree, so its content can only arrive by being copied.
  fs::create_symlink(root_ / "elsewhere/logo.png", in_home_ / "materials/logo.png");
  // A relative link is resolved from the folder that holds it: from materials, ".." leads to the
  // bridge-config.json at the top of the source.
  fs::create_symlink("../bridge-config.json", in_home_ / "materials/config-link.json");
  MigrationReport report = migrate_legacy_sales_data(migration());
  ASSERT_TRUE(report.errors.empty()) << report.errors.front();
  // Links to files arrive as files with their target's content.
  EXPECT_FALSE(fs::is_symlink(target_ / "materials/logo.png"));
  // Content alone would not prove a copy, since reading through a link gives the same bytes;
  // together with the is_symlink check it does.
  EXPECT_EQ(slurp(target_ / "materials/logo.png"), "outside");
  EXPECT_EQ(slurp(target_ / "materials/config-link.json"), "{}");

  // A link to a folder is not followed into: the attempt fails and leaves nothing behind.
  fs::remove_all(profile_ / ".tovik/agents/whatsapp-agent");
  fs::create_directories(root_ / "elsewhere/folder");
  // The two file links from above are still in the source, so the new folder link is the only
  // thing that can turn the earlier success into a failure.
  fs::create_directory_symlink(root_ / "elsewhere/folder", in_home_ / "materials/linked-folder");
  report = migrate_legacy_sales_data(migration());
  EXPECT_FALSE(report.sales_data_migrated);
  // Two errors for one bad source, because the in-home folder is tried on its own and again as the
  // first older root with data.
  ASSERT_EQ(report.errors.size(), 2u);
  // Only the start is compared, up to the arrow; the destination and the cause that follow are
  // left open.
  EXPECT_TRUE(report.errors[0].starts_with(
      fmt::format("CRM data migration failed: copy {} -> ", (in_home_ / "materials/linked-folder").string())))
      << report.errors[0];
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(HomeMigration, SnapshotFailureAfterPromotionReportsTheDataAsMigrated) {
  file(in_home_ / "data/sales-agent.sqlite3", "db");
  // This plain file is copied along with the rest, so in the target it blocks the creation of
  // data/.backups/pre-tovik-1700000000. The copy and its check succeed, and only the later
  // snapshot step fails.
  file(in_home_ / "data/.backups", "a file where the snapshot folder goes");
  // A second usable database with different text, so a wrongly continued search would show up in
  // the target's content.
  file(local_ / "data/sales-agent.sqlite3", "other db");
  MigrationReport report = migrate_legacy_sales_data(migration());
  // The report carries success and an error at once: the data is already in its final place when
  // the snapshot fails, so callers must not take a non-empty error list to mean that nothing was
  // migrated.
  EXPECT_TRUE(report.sales_data_migrated);
  fs::path snapshot_dir = target_ / "data/.backups/pre-tovik-1700000000";
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(
      report.errors[0],
      fmt::format("CRM data migrated but the database snapshot failed: create DB snapshot dir {}: Not a directory",
                  snapshot_dir.string()));
  // The data of the first folder is in place; the other folder was not tried.
  EXPECT_EQ(slurp(target_ / "data/sales-agent.sqlite3"), "db");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(HomeMigration, CopyAndCheckErrors) {
  file(root_ / "src/a.txt", "abc");
  file(root_ / "src/sub/b.txt", "b");
  file(root_ / "plain-file");
  // Listing a source that is not a folder.
  auto r = copy_dir_recursive(root_ / "plain-file", root_ / "dst");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read dir " + (root_ / "plain-file").string());
  // A destination that cannot be made.
  r = copy_dir_recursive(root_ / "src", root_ / "plain-file/dst");
  // A regular file stands where a parent folder would be needed, so the destination can't be
  // created whatever the user's rights are.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "create " + (root_ / "plain-file/dst").string());

  // The tree comparison checks names and content, while verify_copied_tree gives the code's own
  // verdict on the same copy.
  ASSERT_TRUE(copy_dir_recursive(root_ / "src", root_ / "dst").has_value());
  EXPECT_EQ(tree(root_ / "dst"), tree(root_ / "src"));
  EXPECT_TRUE(verify_copied_tree(root_ / "src", root_ / "dst").has_value());
  // Removes a file in a subfolder, so the check has to descend to notice it and must name both
  // full paths.
  fs::remove(root_ / "dst/sub/b.txt");
  r = verify_copied_tree(root_ / "src", root_ / "dst");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), fmt::format("missing copied file: {} -> {}", (root_ / "src/sub/b.txt").string(),
                                          (root_ / "dst/sub/b.txt").string()));
}

TEST_F(HomeMigration, LogsEachAttemptAndTheReport) {
  file(in_home_ / "data/sales-agent.sqlite3", "db");
  std::string logged = tovik::testing::run_forked_logged(root_ / "logs", [&] {
    SalesDataMigration m = migration();
    int calls = 0;
    m.after_copy = [&](const fs::path& staging) {
      // Damages only the first attempt, so the same folder fails once and then succeeds as an
      // older root. That is why one run logs both the size mismatch and a migration from the
      // in-home folder.
      if (calls++ == 0) std::ofstream(staging / "data/sales-agent.sqlite3", std::ios::app) << "!";
    };
    MigrationReport report = migrate_legacy_sales_data(m);
    // Three shapes of report are logged: success with an error, success alone, and empty. The
    // first must give the warning that lists its errors, and the second the plain "applied" line.
    log_migration_report(report);
    log_migration_report(MigrationReport{{}, true});
    log_migration_report(MigrationReport{});
  });
  EXPECT_NE(logged.find("ERROR vantor_tovik_lib::tovik_home_migration: CRM data migration failed: size mismatch"),
            std::string::npos)
      << logged;
  // The source holds a database and the snapshot succeeds, hence db_snapshot=true.
  EXPECT_NE(logged.find(fmt::format("INFO vantor_tovik_lib::tovik_home_migration: migrated CRM data to "
                                    "~/.tovik/agents/whatsapp-agent from={} to={} db_snapshot=true",
                                    in_home_.string(), target_.string())),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("WARN vantor_tovik_lib: legacy CRM data migration finished with errors errors=[\"CRM data "
                        "migration failed: size mismatch after copy: "),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("INFO vantor_tovik_lib: legacy CRM data migration applied sales_data_migrated=true"),
            std::string::npos)
      << logged;
}

// The stale install-path repair ---------------------------------------------------------------------------------

TEST(LegacyInstallDirNames, BuiltInListAndItsReader) {
  // Comparing whole vectors fixes the order and the letter case of the names as well as the set.
  EXPECT_EQ(legacy_install_dir_names(),
            (std::vector<std::string>{"vantor-tovik-uat", "vantor-tovik-dev", "vantor-tovik", "Vantor-Tovik-UAT",
                                      "Vantor-Tovik-Dev", "Vantor-Tovik"}));
  struct Case {
    std::string_view json;
    // The full error text, compared exactly. An entry of the wrong type rejects the whole list,
    // even when the names before it are good.
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"comment": 1, "names": ["a"], "other": true})", ""},
      {R"({"names": []})", ""},
      {R"({"comment": "c"})", "invalid tovik_legacy_install_dir_names.json: missing field `names`"},
      {R"({"names": "a"})", "invalid tovik_legacy_install_dir_names.json: `names` is not an array"},
      {R"({"names": ["a", 2]})", "invalid tovik_legacy_install_dir_names.json: a name is not a string"},
      {R"(["a"])", "invalid tovik_legacy_install_dir_names.json: not a JSON object"},
      {R"({"names": [)", "invalid tovik_legacy_install_dir_names.json: not a JSON document"},
  };
  for (const auto& c : cases) {
    auto r = parse_legacy_install_dir_names(c.json);
    // In the failing cases a result that was wrongly accepted is turned into an empty string, so
    // the comparison fails without calling error() on a success.
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.json;
    else EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.json;
  }
}

// Inherits the temporary folders and their clean-up. Neither path below is created by the fixture,
// and the migrations of the base class are not run here.
class StaleInstallPaths : public HomeMigration {
 protected:
  fs::path config() { return profile_ / ".tovik/config.yaml"; }
  fs::path install() { return root_ / "opt/Tovik"; }
};

TEST_F(StaleInstallPaths, RewritesOnlyAMissingFolderWithAFormerName) {
  fs::create_directories(root_ / "existing/Vantor-Tovik");
  // This folder is never created, so paths below it are missing ones.
  std::string gone = (root_ / "gone").string();
  struct Case {
    std::string name;
    std::string config;  // the file's text
    bool rewritten;
  };
  const Case cases[] = {
      {"extended-length form of a missing Vantor-Tovik",
       "model: x\nterminal:\n  cwd: '\\\\?\\" + gone + "/Vantor-Tovik'\n  shell: bash\nlast: 1\n", true},
      {"blanks around, trailing slash", "terminal:\n  cwd: \"  " + gone + "/vantor-tovik-uat/ \"\n", true},
      {"tagged root is looked through", "!cfg\nterminal:\n  cwd: " + gone + "/vantor-tovik\n", true},
      {"another suffix", "terminal:\n  cwd: " + gone + "/vantor-tovik-beta\n", false},
      {"another case", "terminal:\n  cwd: " + gone + "/VANTOR-TOVIK\n", false},
      {"the folder exists", "terminal:\n  cwd: " + (root_ / "existing/Vantor-Tovik").string() + "\n", false},
      {"blank", "terminal:\n  cwd: '   '\n", false},
      {"ends in ..", "terminal:\n  cwd: " + gone + "/Vantor-Tovik/..\n", false},
      {"not a string", "terminal:\n  cwd: 42\n", false},
      {"terminal not a mapping", "terminal: [" + gone + "/Vantor-Tovik]\n", false},
      {"tagged terminal", "terminal: !t\n  cwd: " + gone + "/Vantor-Tovik\n", false},
      {"no terminal", "model: x\n", false},
      {"root is a list", "- terminal\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file(config(), c.config);
    // Parsed before the repair overwrites the file, to serve as the base for the expected value.
    auto before = sales_agent::read_agent_config(config());
    ASSERT_TRUE(before.has_value()) << before.error().text();
    migrate_stale_install_paths(install(), config());
    if (!c.rewritten) {
      // Compares raw text, so reading and saving an equal document would also fail.
      EXPECT_EQ(slurp(config()), c.config);  // not even rewritten in another form
      continue;
    }
    auto after = sales_agent::read_agent_config(config());
    ASSERT_TRUE(after.has_value());
    // Takes the old document and changes only the cwd. Equality below therefore shows that
    // neighbours such as "model", "shell" and "last" survive. untagged() reaches the mapping under
    // the "!cfg" root, whose tag stays part of the expected value.
    yaml::Value expected = *before;
    *expected.untagged().as_mapping()->find("terminal")->as_mapping()->find("cwd") =
        yaml::Value::string(install().string());
    // Compares parsed values, because a rewritten file may differ in quoting and layout.
    EXPECT_EQ(*after, expected);
  }
}

TEST_F(StaleInstallPaths, LogsTheRepairOrTheFailure) {
  std::string gone = (root_ / "gone/Vantor-Tovik").string();
  std::string logged = tovik::testing::run_forked_logged(root_ / "logs", [&] {
    // The quoted value starts with a blank. The repair still recognises the path, while the log
    // line must show the old value with that blank.
    file(config(), "terminal:\n  cwd: ' " + gone + "'\n");
    migrate_stale_install_paths(install(), config());
    // A missing file is an empty configuration: nothing to do, nothing created.
    fs::remove(config());
    migrate_stale_install_paths(install(), config());
    EXPECT_FALSE(fs::exists(config()));
    file(config(), "terminal: [unclosed\n");
    migrate_stale_install_paths(install(), config());
    // A file that can't be parsed has to keep its text, since the user's settings would otherwise
    // be lost.
    EXPECT_EQ(slurp(config()), "terminal: [unclosed\n");
  });
  EXPECT_NE(logged.find(fmt::format("INFO vantor_tovik_lib::sales_agent::vantor_config: migrated stale terminal.cwd "
                                    "in vantor config.yaml old_cwd=\" {}\" new_cwd=\"{}\"",
                                    gone, install().string())),
            std::string::npos)
      << logged;
  // The message stops after the path and colon, so the parser's own wording is not tied down.
  EXPECT_NE(logged.find(fmt::format("WARN vantor_tovik_lib: migrate stale install paths in config.yaml failed "
                                    "error=parse YAML at {}: ",
                                    config().string())),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace tovik::app
