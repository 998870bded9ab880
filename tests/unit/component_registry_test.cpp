// The component registry, the installed-agents list, the two manifests and the name check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>

#include "app/commands.h"
#include "command/command_args.h"
#include "component/manifests.h"
#include "component/names.h"
#include "component/registry.h"
#include "support/child_io.h"
#include "support/forked.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

using testing::slurp;

// Creates the parent folders and replaces any earlier content. The stream is a temporary, so it is
// flushed and closed by the end of the statement and a reader that follows sees every byte.
void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives each test an empty folder tree and points both path sources into it: TOVIK_HOME for agent
// data, the local data resolver for the registry and the installed agents. Tests must go through
// these, or they would touch the real user's files.
class ComponentRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. The removal that follows
    // clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("tovik-registry-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    env_.set("TOVIK_HOME", (root_ / "home").string());
    // The lambda holds its own copy of the path, so it does not depend on the fixture object
    // staying alive.
    set_local_data_dir_resolver([dir = root_ / "local"]() -> Result<fs::path> { return dir; });
  }
  void TearDown() override {
    // The resolver is set for the whole process, not per fixture, so it is cleared here to keep
    // later tests from resolving into a deleted folder.
    set_local_data_dir_resolver({});
    fs::remove_all(root_);
  }
  fs::path registry_path() const {
    return root_ / "local" / "com.norquil.vantor-tovik" / "components" / "registry.json";
  }

  // Loads the file holding text in a forked copy; answers the registry as written back and what was logged.
  std::pair<std::string, std::string> load_logged(std::string_view text) {
    spit(registry_path(), text);
    // The counter gives each call its own log folder and answer file, so the log of one row cannot
    // satisfy the check of the next.
    const fs::path logs = root_ / ("log-" + std::to_string(++logs_));
    const fs::path answer = root_ / ("answer-" + std::to_string(logs_));
    testing::run_forked(
        [&] {
          auto written = registry_text(load_component_registry(registry_path()));
          // The child cannot hand a string back through memory, so the result travels in a file.
          // The fallback text equals no expected registry, which turns a failed serialization into
          // a failed comparison.
          std::ofstream(answer) << (written ? *written : "serialize failed");
        },
        logs);
    std::string log;
    // Directory order is unspecified, so the joined log is fit for substring searches but not for
    // checks of order across files.
    for (const auto& e : fs::directory_iterator(logs)) log += slurp(e.path());
    return {slurp(answer), log};
  }

  fs::path root_;
  testing::ScopedEnv env_;
  int logs_ = 0;
};

// The text a default registry is saved as, compared byte for byte: two-space indent, agents
// present even when empty, and no newline at the end.
constexpr std::string_view kDefaults = R"({
  "schemaVersion": 2,
  "migrated": false,
  "app": {
    "version": ""
  },
  "agents": {}
})";

TEST_F(ComponentRegistry, FoldersFollowTheirRules) {
  EXPECT_EQ(*component_registry_path(), registry_path());
  EXPECT_EQ(*agent_install_root("Sales-Agent"),
            root_ / "local" / "com.norquil.vantor-tovik" / "agents" / "Sales-Agent");
  // The data folder of the id "sales-agent" has a different name on disk. The match is exact, so
  // "Sales-Agent" keeps its own name.
  EXPECT_EQ(agent_data_dir("sales-agent"), root_ / "home" / "agents" / "whatsapp-agent");
  EXPECT_EQ(agent_data_dir("Sales-Agent"), root_ / "home" / "agents" / "Sales-Agent");
  set_local_data_dir_resolver([]() -> Result<fs::path> { return fail("no home"); });
  // The resolver's own message, "no home", does not appear; callers see one fixed text for both
  // paths.
  EXPECT_EQ(component_registry_path().error().text(), "resolve local app-data dir: unknown path");
  EXPECT_EQ(agent_install_root("x").error().text(), "resolve local app-data dir: unknown path");
}

// Loading never reports failure to its caller: whatever cannot be read becomes the defaults, and
// only the log tells some of these cases apart. Each row gives a file's text, the registry it must
// load as, and whether the warning is due.
TEST_F(ComponentRegistry, LoadsAsTheReadingRulesSay) {
  const std::string warn = "registry.json corrupt; using defaults (R5)";
  struct Row {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::string written;              // the loaded registry as a save writes it
    bool warns;
  };
  // Holds an entry's required members without the surrounding braces, so that a row can append
  // further members after a comma before closing the object.
  const std::string entry = R"("currentVersion":"1.0.0","installPath":"/i","dataDir":"/d","enabled":true)";
  // One bad entry discards the whole registry, not just that agent: port 70000 exceeds 65535 and
  // the result is the plain defaults. Blank text and invalid UTF-8 also give defaults but without
  // the warning, while a byte-order mark does warn. A record's own member may not be repeated, yet
  // a repeated agent id is accepted and the later entry wins. Byte order puts "Zed" before
  // "alpha", since capitals sort first.
  const Row rows[] = {
      {"no file", std::nullopt, std::string(kDefaults), false},
      {"blank", " \n\t\r\n ", std::string(kDefaults), false},
      {"not UTF-8", "{\"schemaVersion\":\xff}", std::string(kDefaults), false},
      {"byte-order mark", "\xEF\xBB\xBF{\"schemaVersion\":2}", std::string(kDefaults), true},
      {"schemaVersion 7, an entry, unknown members dropped",
       R"({"schemaVersion":7,"x":[1],"agents":{"a":{)" + entry +
           R"(,"extra":{"y":null}}},"app":{"version":"0.5.5","z":1}})",
       R"({
  "schemaVersion": 7,
  "migrated": false,
  "app": {
    "version": "0.5.5"
  },
  "agents": {
    "a": {
      "currentVersion": "1.0.0",
      "installPath": "/i",
      "dataDir": "/d",
      "enabled": true
    }
  }
})",
       false},
      {"an entry without enabled",
       R"({"schemaVersion":2,"agents":{"a":{"currentVersion":"1","installPath":"/i","dataDir":"/d"}}})",
       std::string(kDefaults), true},
      {"port 70000", R"({"schemaVersion":2,"agents":{"a":{)" + entry + R"(,"port":70000}}})", std::string(kDefaults),
       true},
      {"port null and previousVersion null read as none",
       R"({"schemaVersion":2,"agents":{"a":{)" + entry + R"(,"port":null,"previousVersion":null,"venvPython":null}}})",
       R"({
  "schemaVersion": 2,
  "migrated": false,
  "app": {
    "version": ""
  },
  "agents": {
    "a": {
      "currentVersion": "1.0.0",
      "installPath": "/i",
      "dataDir": "/d",
      "enabled": true
    }
  }
})",
       false},
      {"migrated null", R"({"schemaVersion":2,"migrated":null})", std::string(kDefaults), true},
      {"schemaVersion missing", R"({"migrated":true})", std::string(kDefaults), true},
      {"schemaVersion 2.5", R"({"schemaVersion":2.5})", std::string(kDefaults), true},
      {"schemaVersion 4294967296", R"({"schemaVersion":4294967296})", std::string(kDefaults), true},
      {"a member twice", R"({"schemaVersion":2,"schemaVersion":2})", std::string(kDefaults), true},
      {"text after the object", R"({"schemaVersion":2} x)", std::string(kDefaults), true},
      {"an array instead of the object", R"([2,false])", std::string(kDefaults), true},
      {"a repeated id keeps the later value; ids in byte order",
       R"({"schemaVersion":2,"agents":{"sales-agent":{)" + entry + R"(},"alpha":{)" + entry + R"(},"Zed":{)" + entry +
           R"(},"alpha":{"currentVersion":"2","installPath":"/j","dataDir":"/e","enabled":false,"port":8,"previousVersion":"1"}}})",
       R"({
  "schemaVersion": 2,
  "migrated": false,
  "app": {
    "version": ""
  },
  "agents": {
    "Zed": {
      "currentVersion": "1.0.0",
      "installPath": "/i",
      "dataDir": "/d",
      "enabled": true
    },
    "alpha": {
      "currentVersion": "2",
      "installPath": "/j",
      "dataDir": "/e",
      "enabled": false,
      "port": 8,
      "previousVersion": "1"
    },
    "sales-agent": {
      "currentVersion": "1.0.0",
      "installPath": "/i",
      "dataDir": "/d",
      "enabled": true
    }
  }
})",
       false},
  };
  for (const auto& row : rows) {
    // Removes the previous row's file, without which a row that has no text would load stale
    // content.
    fs::remove_all(registry_path().parent_path());
    std::string written;
    std::string log;
    if (row.text) {
      std::tie(written, log) = load_logged(*row.text);
    } else {
      // With no file there is nothing to log, so this runs in the test process; the log stays
      // empty and the row has to have warns false.
      written = *registry_text(load_component_registry(registry_path()));
    }
    EXPECT_EQ(written, row.written) << row.name;
    // Comparing the two booleans also catches a warning that should not be there, not just one
    // that is absent.
    EXPECT_EQ(log.find(warn) != std::string::npos, row.warns) << row.name << "\n" << log;
    if (row.warns) {
      EXPECT_NE(log.find("line 1 column"), std::string::npos) << row.name << "\n" << log;
    }
  }
}

TEST_F(ComponentRegistry, SavesTheWrittenFormThroughItsTemporaryFile) {
  Registry registry;
  registry.schema_version = 7;
  registry.migrated = true;
  registry.app.version = "0.5.5";
  // The values are positional: version, install path, data folder, venv Python, enabled, port,
  // previous version. The backslashes, tab and quotes are there to exercise JSON escaping.
  AgentEntry entry{"1.2.0", "C:\\agents\\a\\1.2.0", "/d\t\"q\"", std::nullopt, true, std::nullopt, std::nullopt};
  // "b" goes in before "a" but is written after it. The entry is changed between the calls, and
  // the expected text shows that "b" keeps the values it had when it was inserted.
  upsert_registry_agent(registry, "b", entry);
  entry.venv_python = "/v/python";
  entry.port = 9001;
  entry.previous_version = "1.1.0";
  upsert_registry_agent(registry, "a", entry);
  ASSERT_TRUE(save_component_registry(registry_path(), registry));
  // Optional members without a value are left out of the file altogether, so "b" has no
  // venvPython, port or previousVersion, where "a" has all three.
  EXPECT_EQ(slurp(registry_path()), R"({
  "schemaVersion": 7,
  "migrated": true,
  "app": {
    "version": "0.5.5"
  },
  "agents": {
    "a": {
      "currentVersion": "1.2.0",
      "installPath": "C:\\agents\\a\\1.2.0",
      "dataDir": "/d\t\"q\"",
      "venvPython": "/v/python",
      "enabled": true,
      "port": 9001,
      "previousVersion": "1.1.0"
    },
    "b": {
      "currentVersion": "1.2.0",
      "installPath": "C:\\agents\\a\\1.2.0",
      "dataDir": "/d\t\"q\"",
      "enabled": true
    }
  }
})");
  // The temporary file stands in the same folder as the registry; after a successful save its name
  // must be gone.
  for (const auto& e : fs::directory_iterator(registry_path().parent_path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  // What was saved loads back the same, and an empty registry is written with its agents as {}.
  EXPECT_EQ(*registry_text(load_component_registry(registry_path())), slurp(registry_path()));
  ASSERT_TRUE(save_component_registry(registry_path(), Registry{}));
  EXPECT_EQ(slurp(registry_path()), kDefaults);
}

// Each block makes a different step of the save fail: the final rename, the creation of the
// folder, and the serialization.
TEST_F(ComponentRegistry, AFailedSaveLeavesTheOldFile) {
  const auto path = registry_path();
  Registry registry;
  registry.app.version = "9.9.9";
  {  // the rename fails: a non-empty folder named registry.json
    // A file cannot be renamed onto a directory, so the save gets as far as its last step and
    // fails there.
    fs::create_directories(path / "kept");
    auto saved = save_component_registry(path, registry);
    ASSERT_FALSE(saved);
    // The middle of the temporary file's name varies, so the message is checked at both ends only.
    EXPECT_THAT(saved.error().message(),
                ::testing::StartsWith("rename " + (path.parent_path() / ".registry.json.").string()));
    EXPECT_THAT(saved.error().message(), ::testing::EndsWith(".tmp -> " + path.string()));
    EXPECT_EQ(saved.error().root(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(path / "kept"));
    // The one remaining entry is the registry.json folder itself, which shows that the temporary
    // file was removed after the failed rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    // Clears the path so that the last block's check that nothing exists there is meaningful.
    fs::remove_all(path);
  }
  {  // the folder cannot be made: a file stands where it should be
    const fs::path blocked = root_ / "file" / "components" / "registry.json";
    spit(root_ / "file", "x");
    auto saved = save_component_registry(blocked, registry);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "create registry dir " + blocked.parent_path().string());
  }
  {  // a text that is not UTF-8 cannot be written
    Registry bad;
    bad.app.version = "\xff";
    auto saved = save_component_registry(path, bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "serialize registry");
    // Serialization fails before anything appears under the final name, so a registry that cannot
    // be written leaves no empty or partial file behind.
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(ComponentRegistry, ACorruptFileIsKeptBesideTheNewOne) {
  const auto path = registry_path();
  // This is well-formed JSON, but the entry lacks installPath, dataDir and enabled, so it counts
  // as corrupt by the record's rules rather than by syntax.
  const std::string corrupt = R"({"schemaVersion":2,"agents":{"a":{"currentVersion":"1"}}})";
  // The second text is not UTF-8. Loading passes over that case without the warning, but a save
  // must still keep the bytes rather than overwrite them.
  for (const std::string& bytes : {corrupt, std::string("{\"schemaVersion\":\xff}")}) {
    fs::remove_all(path.parent_path());
    spit(path, bytes);
    const fs::path logs = root_ / "save-log";
    fs::remove_all(logs);
    // The save runs in a child so that its log can be collected; the files it writes are on disk,
    // where the parent can inspect them.
    testing::run_forked(
        [&] {
          Registry registry;
          registry.migrated = true;
          ASSERT_TRUE(save_component_registry(path, registry));
        },
        logs);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().starts_with("registry.json.corrupt-")) kept.push_back(e.path());
    // An assertion rather than an expectation, because the checks below index kept[0].
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), bytes) << "moved with its bytes intact";
    // Only the new registry has migrated set, so a true value here proves that the original path
    // now holds what was just saved.
    EXPECT_TRUE(load_component_registry(path).migrated);
    std::string log;
    for (const auto& e : fs::directory_iterator(logs)) log += slurp(e.path());
    EXPECT_NE(log.find("corrupt registry.json moved aside (continuing)"), std::string::npos) << log;
    // The log has to name the file that was kept, or a user could not tell where the old content
    // went.
    EXPECT_NE(log.find(kept[0].filename().string()), std::string::npos) << log;
  }
  {  // a blank file is simply replaced; a corrupt one that cannot be moved stops the save
    fs::remove_all(path.parent_path());
    spit(path, "  \n");
    ASSERT_TRUE(save_component_registry(path, Registry{}));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
    // A single file means that no corrupt copy was made of the blank text and no temporary file
    // was left.
    EXPECT_EQ(files, 1u);
  }
  // Loading a corrupt file stays free of side effects.
  auto [written, log] = load_logged(corrupt);
  EXPECT_EQ(written, kDefaults);
  // The file is still in place with the same bytes: moving it aside belongs to saving, not to
  // loading.
  EXPECT_EQ(slurp(path), corrupt);
}

TEST_F(ComponentRegistry, TheInstalledAgentsList) {
  shell::HeadlessShell shell;
  shell.add_window("main", true);
  shell.set_dispatcher(app::invoke_handler);
  // Each call sends the command again, so the list reflects what the registry file holds at that
  // moment and the steps below can simply rewrite the file.
  auto list = [&] { return testing::page_call(shell, "component_list_installed"); };
  EXPECT_EQ(*list(), ordered_json::array()) << "no file";
  spit(registry_path(), "");
  EXPECT_EQ(*list(), ordered_json::array()) << "empty file";
  // A registry that cannot be parsed reads as no agents installed, not as an error to the page.
  spit(registry_path(), "{");
  EXPECT_EQ(*list(), ordered_json::array()) << "corrupt file";
  // alpha's folder bears the mark of a venv made for another Python than the agent core runs.
  const fs::path marked = root_ / "alpha" / "2";
  spit(marked / ".needs-reinstall.json", R"({"venvPython":"3.11.2","runningPython":"3.12.1"})");
  // In the format string doubled braces stand for literal ones; the single {} receives the marked
  // folder as alpha's install path, which is how the marker gets tied to that agent.
  spit(registry_path(), fmt::format(R"({{"schemaVersion":2,"agents":{{
      "sales-agent":{{"currentVersion":"1.0.0","installPath":"/shipped","dataDir":"/d","enabled":true,"venvPython":"/v"}},
      "alpha":{{"currentVersion":"2","installPath":"{}","dataDir":"/e","enabled":false,"port":8,"previousVersion":"1"}},
      "Zed":{{"currentVersion":"3","installPath":"/z","dataDir":"/f","enabled":true}}}}}})",
                                    marked.string()));
  // The answer differs from the saved file: absent optional values appear as null instead of being
  // left out, and venvPython is not passed on. The marker's content is embedded as needsReinstall,
  // and agents without one get null.
  EXPECT_EQ(
      list()->dump(),
      R"([{"agentId":"Zed","currentVersion":"3","installPath":"/z","dataDir":"/f","enabled":true,"port":null,)"
      R"("previousVersion":null,"needsReinstall":null},{"agentId":"alpha","currentVersion":"2","installPath":")" +
          marked.string() +
          R"(","dataDir":"/e","enabled":false,"port":8,"previousVersion":"1","needsReinstall":)"
          R"({"venvPython":"3.11.2","runningPython":"3.12.1"}},{"agentId":"sales-agent","currentVersion":"1.0.0",)"
          R"("installPath":"/shipped","dataDir":"/d","enabled":true,"port":null,"previousVersion":null,)"
          R"("needsReinstall":null}])");
  // Not knowing where the registry lies is an error, unlike an absent or unreadable registry,
  // which gives an empty list.
  set_local_data_dir_resolver([]() -> Result<fs::path> { return fail("no home"); });
  EXPECT_EQ(list().error().text(), "resolve local app-data dir: unknown path");
}

TEST(ComponentNames, OneCheckForEveryNameThatBecomesAPath) {
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "a" and be a valid name.
  const std::string nul("a\0b", 3);
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string(".x"), std::string("a/b"),
        std::string("a\\b"), nul, std::string("a\tb"), std::string("../.."), std::string("a\x7f")}) {
    // The rejected name is quoted unchanged, control characters included, and ids and versions
    // follow the same rule but have separate texts.
    EXPECT_EQ(check_agent_id(bad).error().text(), "invalid agent id '" + bad + "'");
    EXPECT_EQ(check_version(bad).error().text(), "invalid version '" + bad + "'");
  }
  // Dots are refused at the start of a name, not within it, so "a..b" passes while ".x" and ".."
  // do not.
  for (const char* good : {"sales-agent", "1.2.0", "2.0.0-beta.1+build.7", "Zed", "a..b"}) {
    EXPECT_TRUE(check_agent_id(good)) << good;
    EXPECT_TRUE(check_version(good)) << good;
  }
}

class PackageManifests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovik-manifest-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call overwrites the same manifest.json, so results must not depend on an earlier text of
  // the same test.
  Result<PackageManifest> read(std::string_view text) {
    spit(dir_ / "manifest.json", text);
    return read_package_manifest(dir_);
  }
  fs::path dir_;
};

TEST_F(PackageManifests, ReadAsTheirRecordsSay) {
  // agentId and version are the two members a manifest cannot do without; everything checked below
  // falls back to empty, false or none.
  auto least = read(R"({"agentId":"a","version":"1.0.0"})");
  ASSERT_TRUE(least) << least.error().text();
  EXPECT_FALSE(least->launch.fixed_port);
  EXPECT_FALSE(declared_fixed_port(least->launch));
  EXPECT_TRUE(least->vantor_integration.plugins_to_sync.empty());
  EXPECT_FALSE(least->requires_.app);
  EXPECT_TRUE(least->display_name.empty() && least->description.empty());
  EXPECT_FALSE(least->manifest_version);

  // Takes the limits and the lenient cases together: the largest u32 and u64 values, unknown
  // members at several depths, and a plugin record written as an array, whose values are taken in
  // the order source, target.
  auto full = read(R"({"manifestVersion":4294967295,"agentId":"sales-agent","version":"2.0.0","publisher":"p",
      "displayName":{"en":"A","en":"B","zh":"C"},"description":{},"requires":{"app":">=0.5.0"},
      "launch":{"type":"uvicorn","module":"m:app","host":"0.0.0.0","port":8080,"fixedPort":true,"python":"3.11",
                "venvRelative":"venv","gracefulShutdownSeconds":18446744073709551615,"unknown":[1,{"x":2}]},
      "data":{"rootEnv":"ROOT","dbFileName":"a.db"},
      "vantorIntegration":{"pluginsToSync":[{"source":"plugins/x","target":"~/.tovik/plugins/x","extra":1},
                                            ["plugins/y","~/y"]]},
      "extra":null})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->display_name.at("en"), "B") << "a repeated key in a map keeps its last value";
  EXPECT_EQ(declared_fixed_port(full->launch), std::optional<std::uint16_t>(8080));
  ASSERT_EQ(full->vantor_integration.plugins_to_sync.size(), 2u);
  EXPECT_EQ(full->vantor_integration.plugins_to_sync[1].target, "~/y") << "a record may be an array of its values";
  EXPECT_EQ(full->launch.graceful_shutdown_seconds, std::optional<std::uint64_t>(18446744073709551615u));

  // Members that may be absent may also be null, with the same result. This does not extend to
  // whole records such as launch, which the refusal test covers.
  auto nulls = read(R"({"agentId":"a","version":"1","manifestVersion":null,"publisher":null,"requires":{"app":null},
      "launch":{"port":null,"module":null,"venvRelative":null,"gracefulShutdownSeconds":null}})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_FALSE(nulls->launch.port || nulls->launch.module || nulls->requires_.app || nulls->publisher);

  // The declared fixed port: fixedPort true with a port that is not 0.
  for (const auto& [launch, port] : std::vector<std::pair<std::string, std::optional<std::uint16_t>>>{
           {R"({"port":0,"fixedPort":true})", std::nullopt},
           {R"({"port":8080})", std::nullopt},
           {R"({"fixedPort":true})", std::nullopt},
           {R"({"port":1,"fixedPort":true})", 1}}) {
    // The launch object is spliced into an otherwise minimal manifest. Port 0 counts as not
    // declared, a port without fixedPort is not fixed, and 1 is the smallest port that counts.
    auto m = read(R"({"agentId":"a","version":"1","launch":)" + launch + "}");
    ASSERT_TRUE(m) << launch;
    EXPECT_EQ(declared_fixed_port(m->launch), port) << launch;
  }
}

// The outer message names the file, and the cause beneath it gives the reader's complaint with its
// position.
TEST_F(PackageManifests, RefusedWithTheirTexts) {
  const std::string parse = "parse package manifest " + (dir_ / "manifest.json").string() + ": ";
  struct Row {
    std::string text;
    std::string cause;  // the reader's text beneath the context line
  };
  // Columns count from 1 and point at the character where the problem becomes certain. For
  // {"version":"1"} that is column 15, the closing brace, because agentId could have followed
  // until then; the repeated agentId is caught at column 24, the end of the second key. Port 70000
  // is reported at its last digit, column 51. Empty input has no character to point at and gives
  // column 0.
  const Row rows[] = {
      {R"({"version":"1"})", "missing field `agentId` at line 1 column 15"},
      {R"({"agentId":"a"})", "missing field `version` at line 1 column 15"},
      {R"({"agentId":"a","version":"1","launch":{"port":70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 51"},
      {R"({"agentId":"a","version":"1","launch":{"gracefulShutdownSeconds":2.5}})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 68"},
      {R"({"agentId":"a","version":"1","launch":{"gracefulShutdownSeconds":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 67"},
      {R"({"agentId":"a","version":"1","manifestVersion":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 57"},
      {R"({"agentId":"a","version":"1","launch":{"fixedPort":null}})",
       "invalid type: null, expected a boolean at line 1 column 55"},
      {R"({"agentId":"a","version":"1","launch":null})",
       "invalid type: null, expected struct Launch at line 1 column 42"},
      {R"({"agentId":"a","version":"1","requires":null})",
       "invalid type: null, expected struct Requires at line 1 column 44"},
      {R"({"agentId":"a","version":"1","vantorIntegration":{"pluginsToSync":{}}})",
       "invalid type: map, expected a sequence at line 1 column 67"},
      {R"({"agentId":"a","version":"1","vantorIntegration":{"pluginsToSync":[{"source":"s"}]}})",
       "missing field `target` at line 1 column 81"},
      {R"({"agentId":"a","version":"1","displayName":{"en":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 50"},
      {R"({"agentId":"a","agentId":"b","version":"1"})", "duplicate field `agentId` at line 1 column 24"},
      {R"({"agentId":"a","version":"1"} x)",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 column 31"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "0"},
      {"\xEF\xBB\xBF{\"agentId\":\"a\",\"version\":\"1\"}", "unexpected byte-order mark at line 1 column 1"},
  };
  for (const auto& row : rows) {
    auto m = read(row.text);
    ASSERT_FALSE(m) << row.text;
    // message() holds the outer context alone, while text() joins it with the cause, so the two
    // checks pin the layers separately.
    EXPECT_EQ(m.error().message(), "parse package manifest " + (dir_ / "manifest.json").string()) << row.text;
    EXPECT_EQ(m.error().text(), parse + row.cause) << row.text;
  }
  const std::string read_context = "read package manifest " + (dir_ / "manifest.json").string();
  // Invalid UTF-8 counts as a failure to read, not to parse, and so shares its context with a file
  // that does not exist.
  EXPECT_EQ(read("{\"agentId\":\"\xff\"}").error().message(), read_context);
  fs::remove(dir_ / "manifest.json");
  EXPECT_EQ(read_package_manifest(dir_).error().message(), read_context);
}

// The release manifest as the command layer reads its argument "manifest".
Result<ReleaseManifest> release(std::string_view text) {
  shell::Invocation inv;
  // The inner braces form a key and value pair, so the result is an object with the single key
  // "manifest", the shape in which a command receives its arguments.
  inv.args = ordered_json{{"manifest", ordered_json::parse(text)}};
  // The command name serves the error text; nothing is applied here.
  return command::CommandArgs("component_apply", inv).get<ReleaseManifest>("manifest");
}

TEST(ReleaseManifests, ReadAsTheirRecordsSay) {
  const std::string least = R"({"componentId":"agent/a","version":"1.0.0","artifact":{"url":"u","sha512":"s"}})";
  auto m = release(least);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->channel || m->platform || m->release_notes || m->min_supported_version || m->artifact.size ||
               m->artifact.file_name || m->requires_.app);
  // Member names are case-sensitive: "Componentid" is just another unknown member and does not
  // clash with componentId. An empty requires object is accepted, where null is refused further
  // down.
  auto nulls = release(
      R"({"componentId":"agent/a","version":"x","channel":null,"requires":{},"Componentid":1,
          "artifact":{"url":"u","sha512":"s","size":null,"fileName":null,"other":[]}})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_FALSE(nulls->channel || nulls->artifact.size || nulls->artifact.file_name || nulls->requires_.app);
  // The size is the largest u64, which would lose precision if it passed through a floating point
  // number on the way.
  auto big = release(R"({"componentId":"Agent/a","version":"1","artifact":{"url":"u","sha512":"s",
                          "size":18446744073709551615,"fileName":"f.zip"},"requires":{"app":"^0.5"}})");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->artifact.size, std::optional<std::uint64_t>(18446744073709551615u));
  EXPECT_EQ(big->component_id, "Agent/a") << "the prefix is the apply's to check";
  // A size of 0 stays a value and is not taken for an absent one, so code using it has to tell the
  // two apart.
  EXPECT_EQ(release(R"({"componentId":"a","version":"1","artifact":{"url":"u","sha512":"s","size":0}})")->artifact.size,
            std::optional<std::uint64_t>(0));

  const std::string prefix = "invalid args `manifest` for command `component_apply`: ";
  struct Row {
    std::string text;
    std::string error;
  };
  // These errors carry no line or column, because the text was parsed into a JSON value before the
  // record is read. When several members are absent the first one of the record is named: an empty
  // artifact reports url, not sha512. Unlike the plugin records of a package manifest, these
  // records may not be written as arrays. A size of 1.0 is refused for being floating point,
  // although its value is whole.
  const Row rows[] = {
      {R"({"artifact":{"url":"u","sha512":"s"}})", "missing field `componentId`"},
      {R"({"componentId":"a"})", "missing field `version`"},
      {R"({"componentId":"a","version":"1","artifact":{}})", "missing field `url`"},
      {R"({"componentid":"a","version":"1","artifact":{"url":"u","sha512":"s"}})", "missing field `componentId`"},
      {R"({"componentId":"a","version":"1","artifact":null})", "invalid type: null, expected struct Artifact"},
      {R"({"componentId":"a","version":"1","artifact":["u","s"]})", "invalid type: sequence, expected struct Artifact"},
      {R"(["a","1",null,null,null,null,{"url":"u","sha512":"s"}])",
       "invalid type: sequence, expected struct ReleaseManifest"},
      {R"({"componentId":"a","version":"1","artifact":{"url":"u","sha512":"s"},"requires":null})",
       "invalid type: null, expected struct Requires"},
      {R"({"componentId":"a","version":"1","artifact":{"url":"u","sha512":"s","size":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"componentId":"a","version":"1","artifact":{"url":"u","sha512":"s","size":1.0}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"componentId":"a","version":"1","artifact":{"url":"u","sha512":"s","size":"1"}})",
       "invalid type: string \"1\", expected u64"},
      {R"({"componentId":null,"version":"1","artifact":{"url":"u","sha512":"s"}})",
       "invalid type: null, expected a string"},
      {R"({"componentId":"a","version":"1","channel":5,"artifact":{"url":"u","sha512":"s"}})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& row : rows) {
    auto r = release(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().text(), prefix + row.error) << row.text;
  }
}

}  // namespace
}  // namespace tovik::component
