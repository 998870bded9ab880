// The two start-up steps of the component registry: pruning the registered agents' install roots and registering
// the agent package that ships with the application.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "component/extract.h"
#include "component/registry.h"
#include "component/startup.h"
#include "support/forked.h"
#include "support/scoped_env.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders and replaces any earlier content. The stream is a temporary, so the
// file is flushed and closed when the statement ends, before a forked copy or a later read looks
// at it.
void write_all(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test an empty folder tree and points both the agent home and the local data folder
// into it. The tests then prepare files, run start-up code in a forked copy and judge it by the
// files and the log it leaves, because changes that copy makes in memory never reach the test
// process.
class RegistryStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders. An
    // earlier run may have left a folder under the same id, hence the removal first.
    root_ = fs::temp_directory_path() / ("tovik-registry-startup-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    env_.set("TOVIK_HOME", home().string());
    // The folder is captured by value, so the resolver does not depend on the fixture object. It
    // has to be set before any fork, since the copy inherits it.
    set_local_data_dir_resolver([dir = root_ / "local"]() -> Result<fs::path> { return dir; });
  }
  void TearDown() override {
    // The resolver outlives the fixture, so it is cleared here to keep a later test from resolving
    // into the removed folder.
    set_local_data_dir_resolver({});
    fs::remove_all(root_);
  }
  fs::path home() const { return root_ / "home"; }
  fs::path shipped() const { return root_ / "shipped"; }
  fs::path app_dir() const { return root_ / "local" / "com.norquil.vantor-tovik"; }
  fs::path registry_path() const { return app_dir() / "components" / "registry.json"; }

  // Both steps in start-up order, in a forked copy whose logger writes under the test folder; answers the log.
  std::string start() {
    // The counter goes up in the test process, not in the copy, so every start of a test gets a
    // log name of its own: log-1, then log-2.
    return testing::run_forked(
        [this] {
          prune_registered_agents_at_startup();
          bootstrap_component_registry("0.5.5", shipped());
        },
        root_ / ("log-" + std::to_string(++starts_)));
  }

  fs::path root_;
  testing::ScopedEnv env_;
  int starts_ = 0;
};

TEST_F(RegistryStartup, BootstrapRegistersTheShippedPackageOnlyWhenNeeded) {
  // The agent id differs from "sales-agent" on purpose of the check: the expected entries still
  // sit under "sales-agent", so the registry key does not come from the manifest.
  const std::string fixed_port = R"({"agentId":"other-id","version":"2.0.0","launch":{"port":8123,"fixedPort":true}})";
  // An entry an apply wrote: its version folder below the agent's install root, made for every row.
  const fs::path applied_folder = app_dir() / "agents" / "sales-agent" / "1.0.0";
  // Carries venvPython and previousVersion, which a bootstrapped entry lacks, so a replacement or
  // a partial rewrite would show in the exact comparison.
  const std::string applied_entry =
      json{{"currentVersion", "1.0.0"}, {"installPath", applied_folder.string()},
           {"dataDir", "/data"},        {"venvPython", (applied_folder / ".venv/bin/python").string()},
           {"enabled", true},           {"previousVersion", "0.9.0"}}
          .dump();
  // Entries the shipped package wrote: at its folder, or at a folder that is gone (an earlier installation's).
  const std::string shipped_entry = json{
      {"currentVersion", "1.0.0"},
      {"installPath", shipped().string()},
      {"dataDir", "/data"},
      {"enabled", true}}.dump();
  // Disabled and with a previous version. The entry that replaces it is expected to be enabled and
  // to have no previous version, so a refresh carries neither over.
  const std::string gone_entry =
      R"({"currentVersion":"1.0.0","installPath":"/old","dataDir":"/data","enabled":false,"previousVersion":"0.9.0"})";
  // Doubled braces are literal braces to fmt; only the three single pairs are filled in. The entry
  // is inserted as raw JSON text and must already be valid.
  auto registry_with = [](std::string_view app, bool migrated, const std::string& entry) {
    return fmt::format(R"({{"schemaVersion":2,"migrated":{},"app":{{"version":"{}"}},"agents":{{"sales-agent":{}}}}})",
                       migrated, app, entry);
  };
  struct Row {
    std::string name;
    std::optional<std::string> registry;  // none: no file
    bool home_exists;
    std::optional<std::string> manifest;  // none: no shipped folder; "": a shipped folder without manifest.json
    // Whether the start must change the file. A row that sets this to false has to supply a
    // registry, because the loop reads it back for the comparison, and the three expectations that
    // follow are then not looked at.
    bool saves;
    // True is expected wherever the agent home exists. The first start without that home still
    // saves the registry but leaves this false.
    bool migrated;
    std::string app_version;
    std::optional<json> sales_agent;  // the "sales-agent" entry expected; none: no entry
    std::vector<std::string> logged;  // texts the log holds
    std::vector<std::string> silent;  // texts it must not hold
  };
  // The complete entry expected for the fixed_port manifest: version 2.0.0 and port 8123 come from
  // it, the install path is the shipped folder, and the data folder is the whatsapp-agent one
  // under the agent home, although the entry is named sales-agent.
  const json bootstrapped = {{"currentVersion", "2.0.0"},
                             {"installPath", shipped().string()},
                             {"dataDir", (home() / "agents" / "whatsapp-agent").string()},
                             {"enabled", true},
                             {"port", 8123}};
  // Works on a copy, so the shared expectation keeps its port for the other rows. A port is
  // expected only when the manifest says fixedPort true and gives a port other than 0.
  auto without_port = [&](std::string version) {
    json e = bootstrapped;
    e.erase("port");
    e["currentVersion"] = std::move(version);
    return e;
  };
  // Rows use these three texts both ways, as lines that must appear and as lines that must not, so
  // a change of wording in the logger has to be made here too or the negative checks would pass
  // without testing anything.
  const std::string warned = "bundled agent has no/invalid manifest.json; skipping registry bootstrap";
  const std::string registered = "bootstrapped bundled agent into registry";
  const std::string refreshed = "refreshed bundled agent in registry";
  // Two things decide about an existing entry: where it points and whether that folder exists. An
  // applied entry at 1.0.0 stays although the shipped package is 2.0.0, while an entry at the
  // shipped folder or at a vanished one is replaced. The file is saved only if something changed:
  // with the applied entry, app version 0.4.0 forces a save to record 0.5.5, but 0.5.5 with
  // migrated true leaves it alone. Without a valid shipped manifest even a vanished folder's entry
  // stays.
  const std::vector<Row> rows = {
      {"first start", std::nullopt, true, fixed_port, true, true, "0.5.5", bootstrapped, {registered}, {warned}},
      {"first start, no agent home yet",
       std::nullopt,
       false,
       fixed_port,
       true,
       false,
       "0.5.5",
       bootstrapped,
       {registered},
       {}},
      {"an entry an apply wrote, nothing else to do",
       registry_with("0.5.5", true, applied_entry),
       true,
       fixed_port,
       false,
       true,
       "0.5.5",
       json::parse(applied_entry),
       {},
       {registered, refreshed, warned}},
      {"an entry an apply wrote, recorded by an older application",
       registry_with("0.4.0", true, applied_entry),
       true,
       fixed_port,
       true,
       true,
       "0.5.5",
       json::parse(applied_entry),
       {},
       {registered, refreshed, warned}},
      {"an entry an apply wrote, not migrated yet",
       registry_with("0.5.5", false, applied_entry),
       true,
       fixed_port,
       true,
       true,
       "0.5.5",
       json::parse(applied_entry),
       {},
       {registered, refreshed}},
      {"the shipped package's entry, replaced by a newer package",
       registry_with("0.4.0", true, shipped_entry),
       true,
       fixed_port,
       true,
       true,
       "0.5.5",
       bootstrapped,
       {refreshed, R"(version="2.0.0")", R"(was="1.0.0")"},
       {registered, warned}},
      {"the shipped package's entry, up to date",
       registry_with("0.5.5", true, bootstrapped.dump()),
       true,
       fixed_port,
       false,
       true,
       "0.5.5",
       bootstrapped,
       {},
       {registered, refreshed, warned}},
      {"an entry naming a folder that is gone",
       registry_with("0.5.5", true, gone_entry),
       true,
       fixed_port,
       true,
       true,
       "0.5.5",
       bootstrapped,
       {refreshed, R"(was_path="/old")"},
       {registered, warned}},
      {"an entry naming a folder that is gone, the shipped manifest invalid",
       registry_with("0.5.5", true, gone_entry),
       true,
       R"({"agentId":"a","version":)",
       false,
       true,
       "0.5.5",
       json::parse(gone_entry),
       {warned},
       {registered, refreshed}},
      {"no shipped folder",
       std::nullopt,
       true,
       std::nullopt,
       true,
       true,
       "0.5.5",
       std::nullopt,
       {},
       {registered, warned}},
      {"no shipped folder, nothing else to do",
       R"({"schemaVersion":2,"migrated":true,"app":{"version":"0.5.5"}})",
       true,
       std::nullopt,
       false,
       true,
       "0.5.5",
       std::nullopt,
       {},
       {registered, warned}},
      {"no shipped folder, an entry naming a folder that is gone",
       registry_with("0.5.5", true, gone_entry),
       true,
       std::nullopt,
       false,
       true,
       "0.5.5",
       json::parse(gone_entry),
       {},
       {registered, refreshed, warned}},
      {"shipped manifest missing",
       std::nullopt,
       true,
       "",
       true,
       true,
       "0.5.5",
       std::nullopt,
       {warned, "read package manifest", R"(agent_id="sales-agent")"},
       {registered}},
      {"shipped manifest invalid",
       std::nullopt,
       true,
       R"({"agentId":"a","version":)",
       true,
       true,
       "0.5.5",
       std::nullopt,
       {warned, "parse package manifest"},
       {registered}},
      {"fixedPort false",
       std::nullopt,
       true,
       R"({"agentId":"a","version":"3.0.0","launch":{"port":8123,"fixedPort":false}})",
       true,
       true,
       "0.5.5",
       without_port("3.0.0"),
       {registered, "3.0.0"},
       {}},
      {"fixedPort without a port",
       std::nullopt,
       true,
       R"({"agentId":"a","version":"3.0.0","launch":{"fixedPort":true}})",
       true,
       true,
       "0.5.5",
       without_port("3.0.0"),
       {registered},
       {}},
      {"fixed port 0",
       std::nullopt,
       true,
       R"({"agentId":"a","version":"3.0.0","launch":{"port":0,"fixedPort":true}})",
       true,
       true,
       "0.5.5",
       without_port("3.0.0"),
       {registered},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from nothing, so no registry, manifest or log of the row before can
    // influence it.
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (row.home_exists) fs::create_directories(home());
    // Must exist before the start, or the applied entry would name a vanished folder and be
    // replaced like the "/old" one.
    fs::create_directories(applied_folder);
    if (row.registry) write_all(registry_path(), *row.registry);
    // Three cases: no value leaves out the shipped folder, which is passed over silently; an empty
    // string makes the folder without a manifest, which is warned about; other text becomes the
    // manifest, valid or not.
    if (row.manifest) {
      fs::create_directories(shipped());
      if (!row.manifest->empty()) write_all(shipped() / "manifest.json", *row.manifest);
    }

    const std::string log = start();

    for (const auto& t : row.logged) EXPECT_NE(log.find(t), std::string::npos) << t << "\n" << log;
    for (const auto& t : row.silent) EXPECT_EQ(log.find(t), std::string::npos) << t << "\n" << log;
    // Holds for every row: a start without a registry has to create one, even when there is no
    // package to register.
    ASSERT_TRUE(fs::exists(registry_path()));
    const std::string text = read_all(registry_path());
    if (!row.saves) {
      // Compared byte for byte, so a different key order or spacing counts as a rewrite even if
      // the content means the same.
      EXPECT_EQ(text, *row.registry) << "the file was rewritten";
      continue;
    }
    // With no registry beforehand this only asks for a file that is not empty.
    EXPECT_NE(text, row.registry.value_or("")) << "the file was not saved";
    const json saved = json::parse(text);
    EXPECT_EQ(saved.at("migrated"), row.migrated);
    EXPECT_EQ(saved.at("app").at("version"), row.app_version);
    // Equality covers the whole entry, so an extra or missing key fails as well. In the other
    // branch the "agents" object itself must still be there, since at() throws on a missing key.
    if (row.sales_agent) EXPECT_EQ(saved.at("agents").at("sales-agent"), *row.sales_agent);
    else EXPECT_FALSE(saved.at("agents").contains("sales-agent"));
  }
}

TEST_F(RegistryStartup, BootstrapKeepsTheOtherAgents) {
  fs::create_directories(home());
  write_all(shipped() / "manifest.json", R"({"agentId":"sales-agent","version":"2.0.0"})");
  // Nothing here creates "/o", yet this entry must survive: replacing an entry whose folder is
  // gone applies to the shipped agent's entry, not to others.
  const json other = {{"currentVersion", "1.0.0"}, {"installPath", "/o"}, {"dataDir", "/d"}, {"enabled", true}};
  // The migrated and app keys are left out, so the registry also has to load without them.
  write_all(registry_path(), json{{"schemaVersion", 2}, {"agents", {{"other", other}}}}.dump());
  start();
  const json saved = json::parse(read_all(registry_path()));
  EXPECT_EQ(saved.at("agents").at("other"), other);
  EXPECT_EQ(saved.at("agents").at("sales-agent").at("currentVersion"), "2.0.0");
}

// A newer per-user installation installed while the program ran keeps the old version's folder until a later
// run finds it unused; the program restarted from the new one lists the package it ships, not the old one.
TEST_F(RegistryStartup, BootstrapFollowsTheShippedPackageIntoTheNewVersionFolder) {
  fs::create_directories(home());
  const fs::path installation = root_ / "share" / "vantor-tovik";
  const fs::path old_folder = installation / "app-0.5.5.Ab12Cd" / "sales-agent";
  const fs::path new_folder = installation / "app-0.5.6.Xy34Zw" / "sales-agent";
  write_all(old_folder / "manifest.json", R"({"agentId":"sales-agent","version":"1.0.0"})");
  write_all(new_folder / "manifest.json", R"({"agentId":"sales-agent","version":"2.0.0"})");
  // The link target is relative and is resolved from the installation folder that holds the link.
  fs::create_directory_symlink("app-0.5.6.Xy34Zw", installation / "current");
  // The old folder still exists and is not the folder passed as shipped, so neither reason from
  // the table above explains a replacement here; the entry has to be recognized as the package of
  // an earlier version folder.
  const json was = {{"currentVersion", "1.0.0"},
                    {"installPath", old_folder.string()},
                    {"dataDir", (home() / "agents" / "whatsapp-agent").string()},
                    {"enabled", true}};
  write_all(registry_path(), json{{"schemaVersion", 2}, {"migrated", true}, {"agents", {{"sales-agent", was}}}}.dump());

  const std::string log =
      testing::run_forked([&] { bootstrap_component_registry("0.5.6", new_folder); }, root_ / "log-new-version");

  const json entry = json::parse(read_all(registry_path())).at("agents").at("sales-agent");
  EXPECT_EQ(entry.at("currentVersion"), "2.0.0");
  // The entry must name the version folder as it was passed in, not the path through the "current"
  // link.
  EXPECT_EQ(entry.at("installPath"), new_folder.string());
  EXPECT_NE(log.find("refreshed bundled agent in registry"), std::string::npos) << log;
}

TEST_F(RegistryStartup, ACorruptRegistryIsWarnedTwiceMovedAsideAndSavedFresh) {
  fs::create_directories(home());
  write_all(shipped() / "manifest.json", R"({"agentId":"sales-agent","version":"2.0.0"})");
  // This is well-formed JSON; the version being a number instead of a string is enough to make the
  // whole registry count as corrupt.
  const std::string corrupt = R"({"schemaVersion":2,"agents":{"other":{"currentVersion":1}}})";
  write_all(registry_path(), corrupt);

  const std::string log = start();

  // Each of the two steps loads the file and warns. The second warning shows that pruning left the
  // corrupt file in place, and the single move belongs to the bootstrap that follows.
  EXPECT_EQ(count(log, "registry.json corrupt; using defaults (R5)"), 2u) << log;
  EXPECT_EQ(count(log, "corrupt registry.json moved aside (continuing)"), 1u) << log;
  std::vector<fs::path> kept;
  // The rest of the name after the prefix varies, so the copy is looked up by prefix, and exactly
  // one with the original bytes is expected.
  for (const auto& e : fs::directory_iterator(registry_path().parent_path()))
    if (e.path().filename().string().starts_with("registry.json.corrupt-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_all(kept[0]), corrupt);
  const json saved = json::parse(read_all(registry_path()));
  EXPECT_EQ(saved.at("migrated"), true);
  EXPECT_EQ(saved.at("app").at("version"), "0.5.5");
  // Nothing is rescued from the corrupt file: "other" is gone and only the shipped agent is
  // listed.
  ASSERT_EQ(saved.at("agents").size(), 1u);
  EXPECT_EQ(saved.at("agents").at("sales-agent").at("currentVersion"), "2.0.0");
}

TEST_F(RegistryStartup, NoLocalDataFolderSkipsBothStepsSilently) {
  fs::create_directories(home());
  write_all(shipped() / "manifest.json", R"({"agentId":"sales-agent","version":"2.0.0"})");
  // Replaces the resolver from SetUp before the fork, so both steps see the failure. The shipped
  // package is valid, which leaves the missing data folder as the only reason to do nothing.
  set_local_data_dir_resolver([]() -> Result<fs::path> { return fail("no folder"); });
  const std::string log = start();
  EXPECT_EQ(log.find("component"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(root_ / "local"));
}

TEST_F(RegistryStartup, PruneKeepsWhatEachEntryNamesAndLeavesTheRegistryAlone) {
  // Pruning goes by id and version below the agents folder, not by installPath, which names
  // unrelated folders here. Agent "a" keeps its current 2.0.0 and previous 1.0.0; "b" has no
  // previous version and keeps 1.0.0 alone.
  const std::string registry = R"({"schemaVersion":2,"migrated":true,"app":{"version":"0.5.5"},"agents":{
    "a":{"currentVersion":"2.0.0","installPath":"/a","dataDir":"/d","enabled":true,"previousVersion":"1.0.0"},
    "b":{"currentVersion":"1.0.0","installPath":"/b","dataDir":"/d","enabled":true},
    "..":{"currentVersion":"9.9.9","installPath":"/x","dataDir":"/d","enabled":true}}})";
  write_all(registry_path(), registry);
  const fs::path agents = app_dir() / "agents";
  // 3.0.0 is newer than the current version and still has to go, because being named by the entry
  // counts and not the order of versions. The staging folder is likewise named by no entry.
  for (const auto* dir : {"a/1.0.0", "a/2.0.0", "a/3.0.0", "a/.staging-x", "b/0.9.0", "b/1.0.0"})
    fs::create_directories(agents / dir);
  // What an id leading out of the agents folder would have reached.
  fs::create_directories(app_dir() / "1.0.0");

  start();

  for (const auto* kept : {"a/1.0.0", "a/2.0.0", "b/1.0.0"}) EXPECT_TRUE(fs::exists(agents / kept)) << kept;
  for (const auto* gone : {"a/3.0.0", "a/.staging-x", "b/0.9.0"}) EXPECT_FALSE(fs::exists(agents / gone)) << gone;
  EXPECT_TRUE(fs::exists(app_dir() / "1.0.0")) << "an unsafe id was followed";
  // The bootstrap has nothing to change here (no shipped folder), so the file is exactly as it was.
  EXPECT_EQ(read_all(registry_path()), registry);
}

// An update of the application removes the agent core the installed agents' environments were made for: at the next
// start every one whose interpreter is gone points at the running core again, and only those.
TEST_F(RegistryStartup, VenvsWhoseInterpreterIsGoneAreFixedUpForTheRunningCore) {
  write_all(registry_path(), R"({"schemaVersion":2,"migrated":true,"app":{"version":"0.5.5"},"agents":{
    "stale":{"currentVersion":"2.0.0","installPath":"/a","dataDir":"/d","enabled":true,"previousVersion":"1.0.0"},
    "fine":{"currentVersion":"1.0.0","installPath":"/b","dataDir":"/d","enabled":true},
    "broken-link":{"currentVersion":"1.0.0","installPath":"/c","dataDir":"/d","enabled":true},
    "no-venv":{"currentVersion":"1.0.0","installPath":"/e","dataDir":"/d","enabled":true}}})");
  const fs::path agents = app_dir() / "agents";
  // Never created: it is the place of the removed core, so every link and home line into it leads
  // nowhere.
  const fs::path gone = root_ / "app-0.5.4.Xy12ab" / "vantor-agent" / ".python";
  const fs::path runtime = root_ / "current" / "vantor-agent" / ".python";
  // A plain file without execute permission, so it cannot answer with a version. Venvs with a
  // missing interpreter must be fixed up all the same.
  write_all(runtime / "bin" / "python", "#!/bin/sh\n");
  const fs::path kept_home = root_ / "elsewhere" / "bin";
  fs::create_directories(kept_home);
  // Builds the two places that name an interpreter, the home line of pyvenv.cfg and the bin/python
  // link. They are given separately so that a test can break just one, and a link may be made to a
  // target that does not exist.
  auto venv = [&](const fs::path& folder, const fs::path& home, const fs::path& python) {
    write_all(folder / ".venv" / "pyvenv.cfg", "home = " + home.string() + "\nversion = 3.11.2\n");
    fs::create_directories(folder / ".venv" / "bin");
    fs::create_symlink(python, folder / ".venv" / "bin" / "python");
  };
  // Both the current and the previous version are broken, so the fix-up has to reach each version
  // folder the entry names.
  venv(agents / "stale" / "2.0.0", gone / "bin", gone / "bin" / "python");
  venv(agents / "stale" / "1.0.0", gone / "bin", gone / "bin" / "python");
  venv(agents / "fine" / "1.0.0", kept_home, runtime / "bin" / "python");
  // The home line names a folder that is there, but the interpreter link leads nowhere.
  venv(agents / "broken-link" / "1.0.0", kept_home, gone / "bin" / "python");
  // An installed version without a venv must be passed over without a log line or an error.
  fs::create_directories(agents / "no-venv" / "1.0.0");

  const std::string log = testing::run_forked([&] { refix_registered_agent_venvs(runtime); }, root_ / "log");

  // Only the home line may change; the version line has to come through as it was.
  const std::string fixed_cfg = "home = " + (runtime / "bin").string() + "\nversion = 3.11.2\n";
  for (const auto* folder : {"stale/2.0.0", "stale/1.0.0"}) {
    EXPECT_EQ(read_all(agents / folder / ".venv" / "pyvenv.cfg"), fixed_cfg) << folder;
    // Reads the link's own text instead of following it, so the link must name the running core's
    // path directly.
    EXPECT_EQ(fs::read_symlink(agents / folder / ".venv" / "bin" / "python"), runtime / "bin" / "python") << folder;
    EXPECT_FALSE(venv_runtime_missing(agents / folder)) << folder;
  }
  EXPECT_EQ(read_all(agents / "fine" / "1.0.0" / ".venv" / "pyvenv.cfg"),
            "home = " + kept_home.string() + "\nversion = 3.11.2\n");
  EXPECT_EQ(fs::read_symlink(agents / "broken-link" / "1.0.0" / ".venv" / "bin" / "python"),
            runtime / "bin" / "python");
  // One line per agent, not per venv: "stale" had two versions repaired and "broken-link" one,
  // which makes 2 lines and not 3.
  EXPECT_EQ(count(log, "agent venv fixed up for the running agent core"), 2u) << log;
  EXPECT_EQ(count(log, "\"stale\""), 1u) << log;
  EXPECT_EQ(log.find("\"fine\""), std::string::npos) << log;

  // The next start finds nothing to do.
  const std::string again = testing::run_forked([&] { refix_registered_agent_venvs(runtime); }, root_ / "log-2");
  EXPECT_EQ(again.find("agent venv"), std::string::npos) << again;
}

// The interpreter a venv follows through the core's stable path is still there, but an update changed its Python:
// a venv made for another major.minor version keeps its packages where the running one never looks, so it is left
// as it was made (its version line the record of it), and its folder is marked for a reinstall, which the list of
// installed agents reports; one made for the same is left as it is, and so is every venv when the interpreter does
// not say its version. The mark goes once the running Python is the venv's again.
TEST_F(RegistryStartup, AVenvMadeForAnotherPythonIsMarkedForAReinstallNotFixedUp) {
  write_all(registry_path(), R"({"schemaVersion":2,"migrated":true,"app":{"version":"0.5.5"},"agents":{
    "older":{"currentVersion":"2.0.0","installPath":"/a","dataDir":"/d","enabled":true},
    "same":{"currentVersion":"1.0.0","installPath":"/b","dataDir":"/d","enabled":true}}})");
  const fs::path agents = app_dir() / "agents";
  const fs::path runtime = root_ / "current" / "vantor-agent" / ".python";
  const fs::path python = runtime / "bin" / "python";
  // Home line and link both lead to the running core for every venv here, so nothing is missing
  // and only the version can tell them apart.
  auto venv = [&](const fs::path& folder, const std::string& version) {
    write_all(folder / ".venv" / "pyvenv.cfg",
              "home = " + (runtime / "bin").string() + "\nversion = " + version + "\n");
    // The first four characters give the folder name, "3.11.2" becoming python3.11, which fits
    // only a one-digit major with a two-digit minor version.
    write_all(folder / ".venv" / "lib" / ("python" + version.substr(0, 4)) / "site-packages" / "demo_agent.py", "");
    fs::create_directories(folder / ".venv" / "bin");
    fs::create_symlink(python, folder / ".venv" / "bin" / "python");
  };
  venv(agents / "older" / "2.0.0", "3.11.2");
  venv(agents / "same" / "1.0.0", "3.12.0");
  const auto cfg = [&](const char* folder) { return read_all(agents / folder / ".venv" / "pyvenv.cfg"); };
  const std::string home = "home = " + (runtime / "bin").string() + "\n";
  // Flattens the mark into one string for the table, such as "3.11.2 for 3.12.1"; an empty string
  // means the folder has no mark.
  const auto mark = [&](const char* folder) -> std::string {
    auto m = read_reinstall_mark(agents / folder);
    return m ? m->venv_python + " for " + m->running_python : "";
  };

  struct Row {
    const char* name;
    std::string says;  // the interpreter's answer to --version
    std::string older_mark;
    std::string same_mark;
    // Lines expected from this one start, since each row writes a log of its own.
    std::size_t reinstall_lines;
  };
  // The order matters, as marks stay on disk from row to row. The repeated 3.12.1 shows that a
  // marked agent is reported again at each start. With 3.11.9 the mark of "older" has to be
  // removed and "same" gets one instead. Patch numbers do not count: 3.11.2 matches 3.11.9, and
  // 3.12.0 matches 3.12.1.
  const Row rows[] = {
      {"the interpreter does not say", "", "", "", 0},
      {"another minor version", "Python 3.12.1", "3.11.2 for 3.12.1", "", 1},
      {"the next start", "Python 3.12.1", "3.11.2 for 3.12.1", "", 1},
      {"the older venv's own minor version again", "Python 3.11.9", "", "3.12.0 for 3.11.9", 1},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The interpreter is a shell script that prints the row's answer whatever its arguments. It
    // replaces the file behind the existing links, as an update under a stable path would; the
    // first row prints an empty line.
    write_all(python, "#!/bin/sh\necho '" + row.says + "'\n");
    // Without execute permission the script could not be run, and every row would look like the
    // one where the interpreter does not say.
    fs::permissions(python, fs::perms(0755));
    const std::string log =
        testing::run_forked([&] { refix_registered_agent_venvs(runtime); }, root_ / fmt::format("log-{}", n++));
    // Checked after every start, marked or not: the version line is what later starts compare
    // with, so it must never be changed to the running version.
    EXPECT_EQ(cfg("older/2.0.0"), home + "version = 3.11.2\n");
    EXPECT_EQ(cfg("same/1.0.0"), home + "version = 3.12.0\n");
    EXPECT_EQ(mark("older/2.0.0"), row.older_mark);
    EXPECT_EQ(mark("same/1.0.0"), row.same_mark);
    EXPECT_EQ(count(log, "agent venv made for another Python; the agent needs a reinstall"), row.reinstall_lines)
        << log;
    EXPECT_EQ(log.find("fixed up"), std::string::npos) << log;
    EXPECT_EQ(fs::read_symlink(agents / "older" / "2.0.0" / ".venv" / "bin" / "python"), python);
  }
}

TEST_F(RegistryStartup, AVenvThatCannotBeFixedUpIsWarnedOncePerAgent) {
  write_all(registry_path(), R"({"schemaVersion":2,"migrated":true,"app":{"version":"0.5.5"},"agents":{
    "stale":{"currentVersion":"2.0.0","installPath":"/a","dataDir":"/d","enabled":true,"previousVersion":"1.0.0"}}})");
  const fs::path agents = app_dir() / "agents";
  // The home folder does not exist and there is no interpreter link, so both versions need a
  // fix-up, and both must fail because the target runtime is missing too.
  for (const auto* version : {"2.0.0", "1.0.0"})
    write_all(agents / "stale" / version / ".venv" / "pyvenv.cfg", "home = /nowhere/at/all/bin\n");
  // The running core has no runtime folder either.
  const std::string log =
      testing::run_forked([&] { refix_registered_agent_venvs(root_ / "no-core" / ".python"); }, root_ / "log");
  // Two venvs fail but they belong to one agent, so a single warning is expected, and it has to
  // name the runtime folder that was tried.
  EXPECT_EQ(count(log, "agent venv fix-up failed"), 1u) << log;
  EXPECT_NE(log.find((root_ / "no-core" / ".python").string()), std::string::npos) << log;
}

}  // namespace
}  // namespace tovik::component
