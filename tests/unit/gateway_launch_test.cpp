/*
 * Checks how the gateway is launched: the PATH value built from folders that exist on disk, the
 * command line and environment, and the error from a failed spawn. The PATH test builds a real
 * folder tree for each of its rows. The command tests only inspect the command they get back and
 * start nothing. They feed it through the environment overlay, state that outlives a single call,
 * so the fixture clears it after each test. Only the last test tries to start a process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/launch.h"
#include "platform/env_overlay.h"
#include "support/child_io.h"

namespace tovik::gateway {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tovik::testing::TempDir;

void make_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Each row lays out its own tree and compares the whole PATH string, so order, omissions and
// duplicates all count. The nvm rows pin a comparison by text, not by number: "9.0.0" sorts after
// "20.0.0" because '9' is greater than '2', so its bin folder is the one used.
TEST(GatewayPath, NodeFoldersInOrderThenTheApplicationPath) {
  struct Row {
    const char* label;
    std::vector<const char*> entries;  // relative to the root; a trailing "/" makes a folder
    std::optional<std::string> app_path;
    bool with_home;
    std::vector<const char*> fixed;  // relative to the root
    std::string want;                // "$" stands for the root
  };
  const Row rows[] = {
      {"nothing found: the application's PATH alone", {}, "/usr/bin:/bin", true, {}, "/usr/bin:/bin"},
      {"nothing at all: empty", {}, std::nullopt, true, {}, ""},
      {"an empty application PATH is left out", {"core/node/bin/"}, "", true, {}, "$/core/node/bin"},
      {"node folder with its program first", {"core/node/node"}, "/usr/bin", true, {}, "$/core/node:/usr/bin"},
      {"node folder without its program: only its bin",
       {"core/node/", "core/node/bin/"},
       "/usr/bin",
       true,
       {},
       "$/core/node/bin:/usr/bin"},
      {"nvm: bin under the last version in plain order",
       {"home/.nvm/versions/node/18.20.0/bin/", "home/.nvm/versions/node/20.11.1/bin/"},
       "/p",
       true,
       {},
       "$/home/.nvm/versions/node/20.11.1/bin:/p"},
      {"nvm: the last version's missing bin is dropped, not replaced",
       {"home/.nvm/versions/node/18.20.0/bin/", "home/.nvm/versions/node/20.11.1/"},
       "/p",
       true,
       {},
       "/p"},
      {"nvm: plain order puts 9 after 20",
       {"home/.nvm/versions/node/20.0.0/bin/", "home/.nvm/versions/node/9.0.0/bin/"},
       "/p",
       true,
       {},
       "$/home/.nvm/versions/node/9.0.0/bin:/p"},
      {"xdg nvm without a versions level",
       {"home/.local/share/nvm/v22.1.0/bin/"},
       "/p",
       true,
       {},
       "$/home/.local/share/nvm/v22.1.0/bin:/p"},
      {"no home: the profile folders are skipped", {"home/.local/share/nvm/v22.1.0/bin/"}, "/p", false, {}, "/p"},
      {"fixed folders after the node ones, missing ones dropped, duplicates kept",
       {"core/node/node", "core/node/bin/", "fixed/"},
       "$/fixed",
       true,
       {"fixed", "nope"},
       "$/core/node:$/core/node/bin:$/fixed:$/fixed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir t;
    const fs::path root = t.path();
    // Both parents exist in every row, so a row that finds nothing shows that the folders inside
    // them are missing, not the parents.
    fs::create_directories(root / "core");
    fs::create_directories(root / "home");
    for (std::string e : r.entries) {
      if (e.ends_with('/')) {
        fs::create_directories(root / e);
      } else {
        make_file(root / e);
      }
    }
    // Puts the row's root in place of each "$". The search starts again from the front after every
    // replacement, which relies on a root path without a "$" of its own.
    auto fill = [&](std::string s) {
      for (auto at = s.find('$'); at != std::string::npos; at = s.find('$')) s.replace(at, 1, root.string());
      return s;
    };
    // The application's PATH is filled in too, so "$/fixed" there names the same folder as the
    // fixed entry "fixed", which gives the duplicate the last row expects.
    NodePathInputs in{root / "core",
                      r.with_home ? std::optional<fs::path>(root / "home") : std::nullopt,
                      r.app_path ? std::optional<std::string>(fill(*r.app_path)) : std::nullopt,
                      {}};
    for (const char* f : r.fixed) in.fixed_folders.push_back(root / f);
    EXPECT_EQ(gateway_path_env(in), fill(r.want));
  }
}

class GatewayCommandTest : public ::testing::Test {
 protected:
  // Runs after a failed or skipped test as well, so overlay values never reach the next one.
  void TearDown() override { platform::clear_env_overlay(); }
  GatewayLaunch launch() {
    return GatewayLaunch{{"/opt/py/bin/python", "/opt/core"}, 8642, "k3y", "fr", "/run/x/vantor-tovik-language.txt"};
  }
};

TEST_F(GatewayCommandTest, CommandLineFolderAndSettings) {
  // Set beforehand so that the missing value checked below proves the command drops the variable,
  // rather than that nobody had set it.
  platform::set_env_overlay("VANTOR_AUTO_VISIBLE_BROWSER", "1");
  auto cmd = gateway_command(launch());
  EXPECT_EQ(cmd.program(), "/opt/py/bin/python");
  EXPECT_EQ(cmd.arguments(),
            (std::vector<std::string>{"-X", "utf8", "-u", "-m", "vantor_cli.main", "gateway", "run", "--replace"}));
  EXPECT_EQ(cmd.working_dir(), fs::path("/opt/core"));
  const std::pair<const char*, const char*> want[] = {
      {"PYTHONUNBUFFERED", "1"},         {"PYTHONIOENCODING", "utf-8"},
      {"API_SERVER_PORT", "8642"},       {"API_SERVER_ENABLED", "true"},
      {"API_SERVER_KEY", "k3y"},         {"VANTOR_TOVIK_LANGUAGE", "fr"},
      {"VANTOR_DISABLE_LOCAL_STT", "1"}, {"VANTOR_TOVIK_LANGUAGE_FILE", "/run/x/vantor-tovik-language.txt"},
  };
  for (auto [name, value] : want) EXPECT_EQ(cmd.env_value(name), std::optional<std::string>(value)) << name;
  EXPECT_EQ(cmd.env_value("VANTOR_AUTO_VISIBLE_BROWSER"), std::nullopt);
  // Only presence is checked here, since the test fixes no value for it; for the proxy exception
  // either spelling will do.
  EXPECT_TRUE(cmd.env_value("VANTOR_TOVIK_API_BASE_URL").has_value());
  EXPECT_TRUE(cmd.env_value("NO_PROXY") || cmd.env_value("no_proxy"));
}

TEST_F(GatewayCommandTest, InheritedValuesOfPythonPathAndCorsOrigins) {
  // The defaults checked first hold only when neither variable is inherited, so a caller's own
  // setting skips the test instead of failing it.
  if (std::getenv("PYTHONPATH") || std::getenv("API_SERVER_CORS_ORIGINS")) GTEST_SKIP() << "set by the caller";
  {
    auto cmd = gateway_command(launch());
    EXPECT_EQ(cmd.env_value("PYTHONPATH"), std::optional<std::string>("/opt/core"));
    EXPECT_EQ(cmd.env_value("API_SERVER_CORS_ORIGINS"), std::optional<std::string>("*"));
  }
  // The two variables treat an inherited value differently: PYTHONPATH keeps it behind the core
  // folder, giving "/opt/core:/extra", while the CORS origins take it in place of the default "*".
  platform::set_env_overlay("PYTHONPATH", "/extra");
  platform::set_env_overlay("API_SERVER_CORS_ORIGINS", "http://a.test");
  {
    auto cmd = gateway_command(launch());
    EXPECT_EQ(cmd.env_value("PYTHONPATH"), std::optional<std::string>("/opt/core:/extra"));
    EXPECT_EQ(cmd.env_value("API_SERVER_CORS_ORIGINS"), std::optional<std::string>("http://a.test"));
  }
  // Set but empty still counts as set.
  platform::set_env_overlay("PYTHONPATH", "");
  EXPECT_EQ(gateway_command(launch()).env_value("PYTHONPATH"), std::optional<std::string>("/opt/core:"));
}

TEST(SpawnGateway, MissingInterpreterNamesItWithTheSystemErrorBehind) {
  TempDir t;
  const fs::path python = t.path() / "no" / "python";
  // The working folder exists and only the interpreter's path does not, so the system error can't
  // come from a failed change of folder.
  auto child = spawn_gateway(GatewayLaunch{{python, t.path()}, 8642, "k", "en", t.path() / "lang.txt"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "failed to spawn " + python.string());
  EXPECT_THAT(child.error().root(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace tovik::gateway
