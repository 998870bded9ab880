// Connector skills: the skill folder of an install path, and the merge and clear of the skill's ".env", on real
// files below a temporary Tovik home; then the two commands through the dispatcher.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "shell/headless/headless_shell.h"
#include "skills/skill_env.h"
#include "support/child_io.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tovik::testing::slurp;

class SkillEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / "skills");
    env_.set("TOVIK_HOME", home_.string());
  }
  static void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path skill(std::string_view name) const { return home_ / "skills" / name; }

  Result<ConnectorSkillEnvSyncResult> sync(std::map<std::string, std::string> hints, std::string type = "norquil",
                                           std::string path = "my-skill") {
    return sync_skill_env({std::move(type), std::move(path), std::move(hints)});
  }
  Result<ConnectorSkillEnvClearResult> clear(std::string type = "norquil", std::string path = "my-skill") {
    return clear_skill_env({std::move(type), std::move(path)});
  }

  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  fs::path home_;
};

TEST_F(SkillEnvTest, InstallPathsResolveBelowTheSkillsFolderOnly) {
  fs::create_directories(skill("inside"));
  fs::create_directories(dir_.path() / "outside");
  fs::create_directory_symlink(dir_.path() / "outside", skill("leads-out"));
  fs::create_directory_symlink(skill("inside"), dir_.path() / "link-to-inside");
  const std::string skills = (home_ / "skills").string();

  struct Case {
    std::string path;
    std::string answer;  // the skill folder, or the error text
  };
  const Case cases[] = {
      {"", "skill install path is empty"},
      {" \t\u3000 ", "skill install path is empty"},
      {".", "skill install path is empty"},
      {"././/.", "skill install path is empty"},
      {"  my-skill/./tools  ", skills + "/my-skill/tools"},
      {"a\\\\b//c", skills + "/a/b/c"},
      {"a/../b", "skill install path is invalid: a/../b"},
      {"..", "skill install path is invalid: .."},
      {"/tools", "skill install path is invalid: /tools"},
      {"\\tools", "skill install path is invalid: \\tools"},
      {"\\\\server\\share\\x", "skill install path is invalid: \\\\server\\share\\x"},
      {"C:tools", "skill install path is invalid: C:tools"},
      {"C:/skills/x", "skill install path is invalid: C:/skills/x"},
      {" " + skills + "/inside ", skills + "/inside"},
      {skills + "/new/deeper", skills + "/new/deeper"},
      {skills, "skill install path is invalid: " + skills},
      {skills + "/../outside", "skill install path is invalid: " + skills + "/../outside"},
      {(dir_.path() / "link-to-inside").string(), (dir_.path() / "link-to-inside").string()},
      {"leads-out", "skill install path is invalid: leads-out"},
      {"leads-out/deeper", "skill install path is invalid: leads-out/deeper"},
      {skills + "/leads-out", "skill install path is invalid: " + skills + "/leads-out"},
  };
  for (const auto& c : cases) {
    auto dir = resolve_skill_dir(c.path);
    EXPECT_EQ(dir ? dir->display : dir.error().text(), c.answer) << "path: " << c.path;
  }
}

TEST_F(SkillEnvTest, EnvKeysAreTheTrimmedTextBeforeTheFirstEquals) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"A=1", "A"},
      {"  A = 1 = 2", "A"},
      {"export X=1", "export X"},
      {"# A=1", std::nullopt},
      {"   #A=1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"NOEQUALS", std::nullopt},
      {" = v", std::nullopt},
      {"\xC2\xA0K\xE2\x80\x83=v", "K"},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(parse_env_key(line), key) << line;
}

TEST_F(SkillEnvTest, SyncMovesTheMergedKeysToTheEndInKeyOrder) {
  const fs::path env = skill("my-skill") / ".env";
  put(env,
      "# comment\r\nNORQ_CLIENT_ID=old\r\n\nexport NORQ_ENVIRONMENT=x\nNORQ_CLIENT_ID=older\nOTHER=keep\r\n"
      "CR=in\rside\nLAST=no-newline");
  auto result = sync({{"NORQ_ENVIRONMENT", "prod"},
                      {" NORQ_CLIENT_ID", "not this"},
                      {"NORQ_CLIENT_ID ", "id\r\n-1"},
                      {"NORQ_CLIENT_SECRET", "s \"#=' x"},
                      {"NORQ_CONFIG_DIR", "/elsewhere"},
                      {"   ", "dropped"}},
                     "  NorQuil ");
  ASSERT_TRUE(result) << result.error().text();
  const std::string managed = (home_ / ".norq").string();
  EXPECT_EQ(slurp(env),
            "# comment\n\nexport NORQ_ENVIRONMENT=x\nOTHER=keep\nCR=in\rside\nLAST=no-newline\n"
            "NORQ_CLIENT_ID=id-1\nNORQ_CLIENT_SECRET=s \"#=' x\nNORQ_CONFIG_DIR=" +
                managed + "\nNORQ_ENVIRONMENT=prod\n");
  EXPECT_EQ(
      json::to_json(*result),
      (ordered_json{{"connectorType", "norquil"},
                    {"skillDir", skill("my-skill").string()},
                    {"envFile", (skill("my-skill") / ".env").string()},
                    {"writtenKeys", {"NORQ_CLIENT_ID", "NORQ_CLIENT_SECRET", "NORQ_CONFIG_DIR", "NORQ_ENVIRONMENT"}}}));
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(skill("my-skill"))) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

// An absolute folder is answered as typed; its ".env" is joined with one "/", trailing ones or not.
TEST_F(SkillEnvTest, AnAbsoluteFolderWithTrailingSlashesNamesItsEnvFileOnce) {
  const std::string demo = skill("demo").string();
  for (const std::string& typed : {demo, demo + "/", demo + "//"}) {
    SCOPED_TRACE(typed);
    auto synced = sync({{"NORQ_CLIENT_ID", "c"}}, "norquil", typed);
    ASSERT_TRUE(synced) << synced.error().text();
    EXPECT_EQ(synced->skill_dir, typed);
    EXPECT_EQ(synced->env_file, demo + "/.env");
    auto cleared = clear("norquil", typed);
    ASSERT_TRUE(cleared) << cleared.error().text();
    EXPECT_EQ(cleared->skill_dir, typed);
    EXPECT_EQ(cleared->env_file, demo + "/.env");
    EXPECT_TRUE(cleared->env_file_removed);
  }
}

TEST_F(SkillEnvTest, SyncIntoAMissingFolderMakesItPrivate) {
  auto result = sync({{"NORQSTORE_CLIENT_ID", "c"}}, "norqstore", "fresh/one");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(slurp(skill("fresh/one/.env")),
            "NORQSTORE_CLIENT_ID=c\nNORQSTORE_CONFIG_DIR=" + (home_ / ".norqstore").string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(skill("fresh/one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SkillEnvTest, RefusedSyncsLeaveTheFileAsItWas) {
  const fs::path env = skill("my-skill") / ".env";
  const std::string before = "KEEP=1\r\n";
  put(env, before);
  struct Case {
    std::string type;
    std::optional<std::map<std::string, std::string>> hints;
    std::string error;
  };
  const Case cases[] = {
      {"norq", {{{"A", "1"}}}, "unsupported connector type: norq"},
      {"norquil", std::nullopt, "connector norquil env hints are empty"},
      {"norquil", {{}}, "connector norquil env hints are empty"},
      {"norquil", {{{" ", "1"}, {"", "2"}}}, "connector norquil env hints are empty"},
      {"norquil", {{{"A=B", "1"}}}, "connector norquil env hint key is invalid: A=B"},
      {"norquil", {{{"X\nY", "1"}}}, "connector norquil env hint key is invalid: X\nY"},
      {"norquil", {{{"export X", "1"}}}, "connector norquil env hint key is invalid: export X"},
      {"norquil", {{{"1ABC", "1"}}}, "connector norquil env hint key is invalid: 1ABC"},
      {"norquil", {{{"OK", "1"}, {"#C", "2"}}}, "connector norquil env hint key is invalid: #C"},
  };
  for (const auto& c : cases) {
    auto result = sync_skill_env({c.type, "my-skill", c.hints});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(slurp(env), before);
  }
  // A ".env" that cannot be read is not replaced.
  put(skill("bad") / ".env", "A=\xFF\n");
  auto bad = sync({{"A", "1"}}, "norquil", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "read " + (skill("bad") / ".env").string() + ": stream did not contain valid UTF-8");
  fs::create_directories(skill("folder") / ".env");
  bad = sync({{"A", "1"}}, "norquil", "folder");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(),
              ::testing::StartsWith("read " + (skill("folder") / ".env").string() + ": Is a directory"));
}

TEST_F(SkillEnvTest, ClearTakesOutTheFourKeysOfItsTypeOnly) {
  struct Case {
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> after;   // none: no file
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {"", std::nullopt, {}},
      {"NORQ_CONFIG_DIR=a\nNORQ_CLIENT_ID=b\r\n NORQ_CONFIG_DIR = c",
       std::nullopt,
       {"NORQ_CLIENT_ID", "NORQ_CONFIG_DIR"}},
      {"NORQ_CLIENT_SECRET=s\n\n", "\n", {"NORQ_CLIENT_SECRET"}},
      {"# note\r\nNORQ_ENVIRONMENT=p", "# note\n", {"NORQ_ENVIRONMENT"}},
      {"NORQSTORE_CLIENT_ID=x\r\nNORQ_ENVIRONMENT_EXTRA=y\nexport NORQ_CLIENT_ID=z",
       "NORQSTORE_CLIENT_ID=x\nNORQ_ENVIRONMENT_EXTRA=y\nexport NORQ_CLIENT_ID=z\n",
       {}},
  };
  const fs::path env = skill("my-skill") / ".env";
  for (const auto& c : cases) {
    fs::remove_all(skill("my-skill"));
    if (c.before) put(env, *c.before);
    auto result = clear(" NORQUIL");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->removed_keys, c.removed) << c.before.value_or("<none>");
    EXPECT_EQ(result->env_file_removed, c.before && !c.after);
    if (c.after) {
      EXPECT_EQ(slurp(env), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(env));
    }
    if (!c.before) {
      EXPECT_FALSE(fs::exists(skill("my-skill")));  // nothing is made for a file that is not there
    }
  }
}

class SkillEnvCommandsTest : public SkillEnvTest {
 protected:
  void SetUp() override {
    SkillEnvTest::SetUp();
    shell_.add_window("main");
    shell_.set_dispatcher(app::invoke_handler);
  }
  Result<ordered_json> call(const std::string& command, ordered_json payload) {
    return tovik::testing::page_call(shell_, command, ordered_json{{"payload", std::move(payload)}});
  }
  shell::HeadlessShell shell_;
};

TEST_F(SkillEnvCommandsTest, SyncAndClearAnswerTheirRecords) {
  auto synced =
      call("sync_connector_skill_env",
           {{"connectorType", "norqstore"}, {"skillInstallPath", "s"}, {"envHints", {{"NORQSTORE_CLIENT_ID", "id"}}}});
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ((*synced)["writtenKeys"], (ordered_json{"NORQSTORE_CLIENT_ID", "NORQSTORE_CONFIG_DIR"}));
  auto cleared = call("clear_connector_skill_env", {{"connectorType", "norqstore"}, {"skillInstallPath", "s"}});
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(*cleared, (ordered_json{{"connectorType", "norqstore"},
                                    {"skillDir", skill("s").string()},
                                    {"envFile", (skill("s") / ".env").string()},
                                    {"removedKeys", {"NORQSTORE_CLIENT_ID", "NORQSTORE_CONFIG_DIR"}},
                                    {"envFileRemoved", true}}));

  auto bad = call("sync_connector_skill_env", {{"connectorType", "norqstore"}, {"skillInstallPath", "/etc"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "skill install path is invalid: /etc");
  bad = call("sync_connector_skill_env",
             {{"connectorType", "norqstore"}, {"skillInstallPath", "s"}, {"envHints", {{"A", 1}}}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(),
              ::testing::StartsWith("invalid args `payload` for command `sync_connector_skill_env`: invalid type"));
  bad = call("clear_connector_skill_env", {{"skillInstallPath", "s"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::HasSubstr("missing field `connectorType`"));
}

}  // namespace
}  // namespace tovik::skills
