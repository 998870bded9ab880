// The set-up hook against the in-memory shell, in a sandboxed home: its steps run in their order and each does its
// work; a tray that cannot be made stops the start before any of the later steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/setup.h"
#include "children/child_registry.h"
#include "component/registry.h"
#include "desktop/tray_menu.h"
#include "platform/env_overlay.h"
#include "sales_agent/update_gate.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/forked.h"

namespace tovik::app {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class SetupOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tovik-setup-order-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // A checkout with the shipped sales agent beside its sources.
    fs::create_directories(root_ / "proj/src/shell/gtk");
    write_file(root_ / "proj/sales-agent/manifest.json", R"({"agentId":"sales-agent","version":"3.1.0"})");
    // Data an older release kept in the agent home's "agents/sales-agent".
    write_file(root_ / "home/.tovik/agents/sales-agent/materials/price-list.txt", "prices");
    // A registered agent with a version folder the registry no longer names.
    write_file(root_ / "local/com.norquil.vantor-tovik/components/registry.json",
               R"({"schemaVersion":2,"migrated":true,"app":{"version":"0.1.0"},"agents":{"helper":{)"
               R"("currentVersion":"1.0.0","installPath":"x","dataDir":"y","enabled":true}}})");
    fs::create_directories(install_root() / "1.0.0");
    fs::create_directories(install_root() / "0.8.0");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path install_root() const { return root_ / "local/com.norquil.vantor-tovik/agents/helper"; }

  // Runs set-up in a forked copy, with an orphan of an earlier run listed in the child registry; answers the log.
  std::string run_setup(bool tray_fails) {
    return testing::run_forked(
        [&] {
          ::setenv("HOME", (root_ / "home").c_str(), 1);
          ::setenv("XDG_DATA_HOME", (root_ / "local").c_str(), 1);
          ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
          ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
          ::unsetenv("TOVIK_HOME");
          ::unsetenv("VANTOR_HOME");
          ::unsetenv("APPDATA");
          fs::create_directories(root_ / "run");
          component::set_local_data_dir_resolver({});
          platform::clear_env_overlay();

          // A Python process the crashed run left behind.
          int ready[2];
          ASSERT_EQ(::pipe(ready), 0);
          const pid_t orphan = ::fork();
          if (orphan == 0) {
            ::dup2(ready[1], 1);
            ::execlp("python3", "python3", "-c", "import os, time; os.write(1, b'r'); time.sleep(120)", nullptr);
            ::_exit(127);
          }
          ASSERT_GT(orphan, 0);
          ::close(ready[1]);
          char byte = 0;
          ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the orphan runs Python";
          ::close(ready[0]);
          const auto pids = children::child_pids_path();
          ASSERT_TRUE(pids);
          children::record_child_pid(*pids, static_cast<std::uint32_t>(orphan));

          SetupInputs inputs = SetupInputs::of_process();
          inputs.folders.current_dir = root_ / "proj";
          inputs.folders.executable = root_ / "bin/tovik";

          shell::HeadlessShell shell;
          if (tray_fails) shell.set_tray_outcome(fail("no status notifier host"));
          auto done = setup_app(shell, nullptr, nullptr, "0.5.5", inputs);

          int status = 0;
          if (tray_fails) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), "no status notifier host");
            EXPECT_FALSE(shell.managed().get<state::AppState>());
            EXPECT_EQ(::waitpid(orphan, &status, WNOHANG), 0) << "the orphan must be left alone";
            ::kill(orphan, SIGKILL);
            ::waitpid(orphan, &status, 0);
            return;
          }
          ASSERT_TRUE(done) << done.error().text();
          EXPECT_TRUE(shell.tray(desktop::kTrayIconId));
          EXPECT_TRUE(shell.managed().get<sales_agent::SalesAgentUpdateGate>())
              << "the sales agent's start asks the gate";
          auto state = shell.managed().get<state::AppState>();
          ASSERT_TRUE(state);
          EXPECT_EQ(state->sales_agent_dir, fs::canonical(root_ / "proj/sales-agent"));
          // The database path follows the data the migration moved into the agent's own folder.
          EXPECT_EQ(state->sales_agent_db_path, root_ / "home/.tovik/agents/whatsapp-agent/data/sales-agent.sqlite3");
          EXPECT_FALSE(platform::env_var("VANTOR_TOVIK_INSTALL_DIR")) << "not an installation";
          // Set-up ended it (the log says so below); the kill only makes sure the wait cannot hold the test.
          ::kill(orphan, SIGKILL);
          ::waitpid(orphan, &status, 0);
          EXPECT_TRUE(children::read_child_pids(*pids).empty());
        },
        root_ / (tray_fails ? "log-tray-fails" : "log"));
  }

  fs::path root_;
};

TEST_F(SetupOrder, StepsRunInOrderAndEachDoesItsWork) {
  const std::string logged = run_setup(false);
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  // The log lines of the steps that log, in the order the steps must run.
  const std::vector<std::string> in_order = {
      "legacy CRM data migration applied",
      "vantor-tovik starting",
      "bootstrapped bundled agent into registry",
      "child_registry: reaped orphaned child from a prior session",
  };
  std::size_t at = 0;
  for (const auto& line : in_order) {
    const auto found = logged.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << logged;
    at = found;
  }
  EXPECT_TRUE(fs::exists(root_ / "home/.tovik/agents/whatsapp-agent/materials/price-list.txt"));
  EXPECT_FALSE(fs::exists(install_root() / "0.8.0")) << "pruned";
  EXPECT_TRUE(fs::exists(install_root() / "1.0.0"));
  std::ifstream registry(root_ / "local/com.norquil.vantor-tovik/components/registry.json");
  const std::string saved((std::istreambuf_iterator<char>(registry)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find(R"("sales-agent")"), std::string::npos) << saved;
}

TEST_F(SetupOrder, ATrayThatCannotBeMadeStopsTheStartBeforeAnyLaterStep) {
  const std::string logged = run_setup(true);
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  EXPECT_EQ(logged.find("legacy CRM data migration"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("vantor-tovik starting"), std::string::npos) << logged;
  EXPECT_TRUE(fs::exists(install_root() / "0.8.0")) << "not pruned";
  EXPECT_TRUE(fs::exists(root_ / "home/.tovik/agents/sales-agent/materials/price-list.txt"));
  EXPECT_FALSE(fs::exists(root_ / "home/.tovik/agents/whatsapp-agent"));
}

}  // namespace
}  // namespace tovik::app
