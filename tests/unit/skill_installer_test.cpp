// The skill installer against a stand-in pwsh on PATH (tests/fixtures/fake_pwsh: it checks its arguments, working
// folder and TOVIK_HOME, then runs the script with sh), with install scripts written per case.
#include <signal.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "platform/process.h"
#include "shell/headless/headless_shell.h"
#include "skills/installer.h"
#include "support/child_io.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using tovik::testing::slurp;

class SkillInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / "skills" / "norq-skill");
    env_.set("TOVIK_HOME", home_.string());
    env_.set("VANTOR_HOME", std::nullopt);
    // The stand-in first on PATH, then what sh and python3 need.
    env_.set("PATH", (tovik::testing::fixtures_dir() / "fake_pwsh").string() + ":/usr/bin:/bin");
  }
  fs::path skill_dir() const { return home_ / "skills" / "norq-skill"; }
  std::string installer() const { return (skill_dir() / "install.ps1").string(); }
  void script(std::string_view body) { std::ofstream(skill_dir() / "install.ps1", std::ios::binary) << body; }
  Result<ConnectorSkillInstallResult> install(SkillInstallerSettings settings = {}) {
    return install_skill({"Norquil", "norq-skill"}, settings);
  }

  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  fs::path home_;
};

TEST_F(SkillInstallerTest, ASuccessfulScriptRunsInTheSkillFolderWithTheHome) {
  script("echo chatty; echo \"$TOVIK_HOME|$VANTOR_HOME|$(pwd)\" > ran.txt\n");
  auto result = install();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(
      json::to_json(*result),
      (ordered_json{{"connectorType", "norquil"}, {"skillDir", skill_dir().string()}, {"installer", installer()}}));
  EXPECT_EQ(slurp(skill_dir() / "ran.txt"),
            home_.string() + "|" + home_.string() + "|" + fs::canonical(skill_dir()).string() + "\n");
}

TEST_F(SkillInstallerTest, AFailingScriptIsReportedWithWhatItPrinted) {
  const std::string failed = "connector skill installer failed: " + installer();
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"exit 1\n", failed + " (status: 1)"},
      {"printf '  \\n\\t'; printf ' \\n' >&2; exit 3\n", failed + " (status: 3)"},
      {"echo '  out  '; echo err >&2; exit 2\n", failed + " (status: 2), stdout: out, stderr: err"},
      {"echo only-err >&2; exit 255\n", failed + " (status: 255), stderr: only-err"},
      {"printf '\\377ok'; kill -9 $$\n", failed + " (status: 137), stdout: \xEF\xBF\xBDok"},
  };
  for (const auto& c : cases) {
    script(c.body);
    auto result = install();
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST_F(SkillInstallerTest, OutputPastTheCapIsCut) {
  // 1 MiB on stdout, 10 bytes past a 4 KiB cap on stderr.
  script("head -c 1048576 /dev/zero | tr '\\0' a; head -c 4106 /dev/zero | tr '\\0' b >&2; exit 4\n");
  SkillInstallerSettings settings;
  settings.output_cap = 4096;
  auto result = install(settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "connector skill installer failed: " + installer() + " (status: 4), stdout: " + std::string(4096, 'a') +
                "... (1044480 bytes cut), stderr: " + std::string(4096, 'b') + "... (10 bytes cut)");
  // The default cap keeps 64 KiB of each.
  result = install();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), HasSubstr(std::string(65536, 'a') + "... (983040 bytes cut)"));
}

TEST_F(SkillInstallerTest, AScriptPastTheLimitEndsWithEverythingItStarted) {
  // The script starts a child that would outlive it, then waits; both write their ids first. The limit leaves a
  // loaded machine the time to start the shell and write them.
  script("sleep 600 & echo $! > child.pid; echo $$ > script.pid; wait\n");
  SkillInstallerSettings settings;
  settings.time_limit = std::chrono::milliseconds(2500);
  auto result = install(settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "run " + installer() + ": timed out after 2.5 s");
  for (const char* name : {"script.pid", "child.pid"}) {
    const auto pid = static_cast<std::uint32_t>(std::stoi(slurp(skill_dir() / name)));
    // Gone already (reaped), or ending: its pidfd turns readable when it has exited.
    const int fd = platform::open_pidfd(pid);
    if (fd < 0) {
      EXPECT_EQ(errno, ESRCH) << name;
      continue;
    }
    EXPECT_TRUE(tovik::testing::wait_readable(fd)) << name;
    ::close(fd);
  }
}

// Whether the process has ended: gone already (reaped), or its pidfd turns readable (it has exited).
void expect_ended(const fs::path& pid_file) {
  const auto pid = static_cast<std::uint32_t>(std::stoi(slurp(pid_file)));
  const int fd = platform::open_pidfd(pid);
  if (fd < 0) {
    EXPECT_EQ(errno, ESRCH) << pid_file;
    return;
  }
  EXPECT_TRUE(tovik::testing::wait_readable(fd)) << pid_file;
  ::close(fd);
}

TEST_F(SkillInstallerTest, TheLimitCoversTheOutputAndTheExitTogether) {
  using namespace std::chrono_literals;
  const std::string failed = "connector skill installer failed: " + installer();
  struct Case {
    std::string name;
    std::string body;
    std::chrono::milliseconds limit;
    std::optional<std::string> error;  // none: the install succeeds
    std::vector<std::string> ended;    // files naming processes that must have ended
  };
  // Scripts that exit by themselves get a limit far beyond what they take, so that only a wait that outlasts their
  // exit reaches it. The helpers sleep for longer than any test may run. The script that runs on gets a limit that
  // leaves it time to record itself and its helper on a busy machine (its shell can take seconds to start there).
  const Case cases[] = {
      {"output closed, then still running",
       "exec >&- 2>&-; sleep 600 & echo $! > helper.pid; echo $$ > script.pid; wait\n",
       8000ms,
       "run " + installer() + ": timed out after 8 s",
       {"script.pid", "helper.pid"}},
      {"exited 0, a helper left holding the output",
       "sleep 600 & echo $! > helper.pid; echo done\n",
       120s,
       std::nullopt,
       {"helper.pid"}},
      {"exited 3, a helper left holding the output",
       "sleep 600 & echo $! > helper.pid; echo out; echo err >&2; exit 3\n",
       120s,
       failed + " (status: 3), stdout: out, stderr: err",
       {"helper.pid"}},
      {"exited 0, a helper left writing without end",
       "yes & echo $! > helper.pid; exit 0\n",
       120s,
       std::nullopt,
       {"helper.pid"}},
      {"exited normally", "echo fine; echo also >&2; exit 0\n", 120s, std::nullopt, {}},
      {"exited with a failure", "echo out; exit 5\n", 120s, failed + " (status: 5), stdout: out", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"script.pid", "helper.pid"}) fs::remove(skill_dir() / name);
    script(c.body);
    SkillInstallerSettings settings;
    settings.time_limit = c.limit;
    auto result = install(settings);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().text();
    }
    for (const auto& name : c.ended) expect_ended(skill_dir() / name);
  }
}

TEST_F(SkillInstallerTest, WhatIsNotThereFailsBeforeAnythingRuns) {
  struct Case {
    std::string type, path;
    bool make_script_folder = false;
    std::string error;
  };
  const Case cases[] = {
      {"other", "norq-skill", false, "unsupported connector type: other"},
      {"norquil", " ", false, "skill install path is empty"},
      {"norquil", "../x", false, "skill install path is invalid: ../x"},
      {"norquil", "norq-skill", false, "connector skill installer not found: " + installer()},
      {"norquil", "norq-skill", true, "connector skill installer not found: " + installer()},
  };
  for (const auto& c : cases) {
    if (c.make_script_folder) fs::create_directories(skill_dir() / "install.ps1");
    auto result = install_skill({c.type, c.path});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  fs::remove(skill_dir() / "install.ps1");
  script("touch ran\n");
  env_.set("PATH", "/usr/bin:/bin");
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "run " + installer() + ": PowerShell (pwsh) is not installed");
  EXPECT_FALSE(fs::exists(skill_dir() / "ran"));
}

TEST_F(SkillInstallerTest, TheCommandAnswersTheRecord) {
  script("exit 0\n");
  shell::HeadlessShell shell;
  shell.add_window("main");
  shell.set_dispatcher(app::invoke_handler);
  auto answer = tovik::testing::page_call(
      shell, "install_connector_skill",
      ordered_json{{"payload", {{"connectorType", "norquil"}, {"skillInstallPath", skill_dir().string()}}}});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["installer"], installer());
  answer = tovik::testing::page_call(shell, "install_connector_skill",
                                     ordered_json{{"payload", {{"connectorType", "norquil"}}}});
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().text(), HasSubstr("missing field `skillInstallPath`"));
}

}  // namespace
}  // namespace tovik::skills
