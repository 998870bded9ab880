// The set-up hook against the in-memory shell, in a sandboxed home: its steps run in their order and each does its
// work; a tray that cannot be made stops the start before any of the later steps; the session of the last run comes
// back and brings the agent side up by itself (the chat adapter and the gateway for real, with no agent core to
// start from; the vision entry and the sales agent through recording neighbours).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/setup.h"
#include "auth/gateway_credentials.h"
#include "auth/session_starts.h"
#include "auth/session_store.h"
#include "children/child_registry.h"
#include "component/registry.h"
#include "desktop/tray_language.h"
#include "desktop/tray_menu.h"
#include "gateway/commands.h"
#include "platform/env_overlay.h"
#include "sales_agent/update_gate.h"
#include "shell/headless/headless_shell.h"
#include "shell/store.h"
#include "state/app_state.h"
#include "state/interface_language.h"
#include "support/fake_gateway_core.h"
#include "support/forked.h"

namespace tovik::app {
namespace {

namespace fs = std::filesystem;

using tovik::testing::eventually;

// The neighbours of the session's starts, recording what they were asked; the sales agent's start fails.
struct RecordingNeighbours : auth::SignInNeighbours {
  std::mutex mutex;
  std::vector<std::string> calls;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
  rt::Task<Result<void>> configure_vision_mcp(std::string key, std::string core_dir,
                                              std::optional<std::string> host) override {
    record("vision " + key + " " + host.value_or("-") + " " + core_dir);
    co_return Result<void>{};
  }
  rt::Task<Result<core::SalesAgentStatus>> start_sales_agent(shell::Shell&, std::shared_ptr<state::AppState>) override {
    record("sales-agent");
    co_return fail("no sales agent here");
  }
};

// What one run of set-up starts from and what it checks, inside the forked copy.
struct Scenario {
  bool tray_fails = false;        // the shell cannot make the tray item
  bool tray_image_fails = false;  // the tray icon's image cannot be read
  bool installed = false;         // the program's folder holds a "vantor-agent" folder, as an installation does
  // The "language" value of the UI settings store, as JSON text; none: set-up gets no stores. Before set-up the
  // current tray language is Arabic, so that a value that changes nothing shows.
  std::optional<std::string> ui_language;
  // Lists a Python orphan of an earlier run in the child registry, and checks that set-up ended it.
  bool orphan = true;
  // Runs once the sandboxed home is in place, before set-up.
  std::function<void()> prepare = [] {};
  // Runs after a set-up that succeeded.
  std::function<void(shell::HeadlessShell&, state::AppState&, RecordingNeighbours&)> check =
      [](shell::HeadlessShell&, state::AppState&, RecordingNeighbours&) {};
};

state::GatewayModelEntry lumeral_entry(std::string key) {
  return {"lumeral", "lm-large", std::move(key), "https://gw.example/v1", std::nullopt};
}

state::CurrentUser stored_user(std::vector<state::GatewayModelEntry> models) {
  state::CurrentUser user;
  user.token = "tok-1";
  user.user_id = -42;
  user.email = "ada@example.com";
  user.name = "Ada";
  user.gateway_model_list = std::move(models);
  return user;
}

std::vector<std::string> event_payloads(const shell::HeadlessShell& shell, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : shell.events())
    if (e.event == name) out.push_back(e.payload.dump());
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A Python process that sleeps, once it runs Python; -1 when it could not be started.
pid_t spawn_python_sleeper() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ready[1], 1);
    ::execlp("python3", "python3", "-c", "import os, time; os.write(1, b'r'); time.sleep(120)", nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool ran = pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return ran ? pid : -1;
}

// The start time of a process in clock ticks since boot (field 22 of its stat line).
std::uint64_t start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return std::stoull(field);
}

bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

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
    Scenario scenario;
    scenario.tray_fails = tray_fails;
    return run_setup(scenario, tray_fails ? "log-tray-fails" : "log");
  }

  std::string run_setup(const Scenario& scenario, const std::string& log_name) {
    const bool fails = scenario.tray_fails || scenario.tray_image_fails;
    return testing::run_forked(
        [&] {
          ::setenv("HOME", (root_ / "home").c_str(), 1);
          ::setenv("XDG_DATA_HOME", (root_ / "local").c_str(), 1);
          ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
          ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
          ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
          ::unsetenv("TOVIK_HOME");
          ::unsetenv("VANTOR_HOME");
          ::unsetenv("APPDATA");
          fs::create_directories(root_ / "run");
          component::set_local_data_dir_resolver({});
          platform::clear_env_overlay();
          scenario.prepare();

          // A Python process the crashed run left behind.
          const auto pids = children::child_pids_path();
          ASSERT_TRUE(pids);
          pid_t orphan = -1;
          if (scenario.orphan) {
            orphan = spawn_python_sleeper();
            ASSERT_GT(orphan, 0);
            children::record_child_pid(*pids, static_cast<std::uint32_t>(orphan));
          }

          SetupInputs inputs = SetupInputs::of_process();
          inputs.folders.current_dir = root_ / "proj";
          inputs.folders.executable = root_ / "bin/tovik";
          inputs.folders.resource_dir = [this]() -> Result<fs::path> { return root_ / "bin"; };
          if (scenario.installed) fs::create_directories(root_ / "bin/vantor-agent");
          const std::uint8_t not_an_icon[] = {'n', 'o', 't', ' ', 'i', 'c', 'o'};
          if (scenario.tray_image_fails) inputs.tray_icon = not_an_icon;
          std::shared_ptr<shell::StoreRegistry> stores;
          state::set_current_tray_language(desktop::TrayLanguage::ar);
          if (scenario.ui_language) {
            write_file(root_ / "stores/ui-settings.json", R"({"language":)" + *scenario.ui_language + "}");
            stores = std::make_shared<shell::StoreRegistry>([this]() -> Result<fs::path> { return root_ / "stores"; });
          }

          shell::HeadlessShell shell;
          shell.add_window("main");
          auto neighbours = std::make_shared<RecordingNeighbours>();
          shell.managed().manage<auth::SignInNeighbours>(neighbours);
          // A port of its own, so that a gateway running elsewhere on the machine reads as no conflict.
          auto gateway = std::make_shared<gateway::GatewayCommandSettings>();
          gateway->gateway.port = tovik::testing::free_port();
          shell.managed().manage(gateway);
          if (scenario.tray_fails) shell.set_tray_outcome(fail("no status notifier host"));
          auto done = setup_app(shell, stores, nullptr, "0.5.5", inputs);

          int status = 0;
          if (fails) {
            ASSERT_FALSE(done);
            if (scenario.tray_fails) {
              EXPECT_EQ(done.error().message(), "no status notifier host");
            } else {
              EXPECT_TRUE(done.error().text().starts_with("failed to load tray icon from icon.ico: "))
                  << done.error().text();
            }
            EXPECT_FALSE(shell.managed().get<state::AppState>());
            if (scenario.orphan) {
              EXPECT_EQ(::waitpid(orphan, &status, WNOHANG), 0) << "the orphan must be left alone";
              ::kill(orphan, SIGKILL);
              ::waitpid(orphan, &status, 0);
            }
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
          if (scenario.installed) EXPECT_EQ(platform::env_var("VANTOR_TOVIK_INSTALL_DIR"), (root_ / "bin").string());
          else EXPECT_FALSE(platform::env_var("VANTOR_TOVIK_INSTALL_DIR")) << "not an installation";
          // Set-up ended it (the log says so below); the kill only makes sure the wait cannot hold the test.
          if (scenario.orphan) {
            ::kill(orphan, SIGKILL);
            ::waitpid(orphan, &status, 0);
            EXPECT_TRUE(children::read_child_pids(*pids).empty());
          }
          scenario.check(shell, *state, *neighbours);
        },
        root_ / log_name);
  }

  fs::path home() const { return root_ / "home/.tovik"; }
  // No step after the tray ran: no migration, no folders, no pruning.
  void expect_nothing_after_the_tray(const std::string& logged);

  fs::path root_;
};

// Waits until both children's starts have announced their error status to the page, and the sales agent's start
// was asked for; then the gateway's error came once, however the start ended.
void expect_agent_side_started(shell::HeadlessShell& shell, RecordingNeighbours& neighbours) {
  auto has_error = [&](std::string_view event) {
    for (const auto& p : event_payloads(shell, event))
      if (p.find(R"("kind":"error")") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return has_error("acp:status") && has_error("gateway:status"); }))
      << "the chat adapter's and the gateway's failures reach the page";
  ASSERT_TRUE(eventually([&] {
    auto calls = neighbours.recorded();
    return std::find(calls.begin(), calls.end(), "sales-agent") != calls.end();
  }));
  int gateway_errors = 0;
  for (const auto& p : event_payloads(shell, "gateway:status"))
    gateway_errors += p.find(R"("kind":"error")") != std::string::npos ? 1 : 0;
  EXPECT_EQ(gateway_errors, 1) << "the gateway's failure is stored and announced once";
}

void expect_in_order(const std::string& logged, const std::vector<std::string>& in_order) {
  std::size_t at = 0;
  for (const auto& line : in_order) {
    const auto found = logged.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << logged;
    at = found;
  }
}

TEST_F(SetupOrder, ARestoredSessionBringsTheAgentSideUpByItself) {
  Scenario scenario;
  scenario.prepare = [] { ASSERT_TRUE(auth::save_session(stored_user({lumeral_entry("lk-session")}))); };
  scenario.check = [this](shell::HeadlessShell& shell, state::AppState& state, RecordingNeighbours& neighbours) {
    expect_agent_side_started(shell, neighbours);
    ASSERT_TRUE(eventually([&] {
      auto calls = neighbours.recorded();
      return std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("vision "); }) !=
             calls.end();
    }));
    const auto calls = neighbours.recorded();
    // The session's credentials went back into the agent home, and the vision entry was written from them.
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "vision lk-session https://gw.example/v1 " + state.vantor_core_dir.string()),
              calls.end());
    EXPECT_EQ(auth::read_lumeral_pool_credential(), (auth::PoolCredential{"lk-session", "https://gw.example/v1"}));
    EXPECT_NE(read_text(home() / ".env").find("LUMERAL_API_KEY=lk-session"), std::string::npos);
    auto user = state.current_user.try_read();
    ASSERT_TRUE(user && **user);
    EXPECT_EQ(***user, stored_user({lumeral_entry("lk-session")}));
  };
  const std::string logged = run_setup(scenario, "log-restored");
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  expect_in_order(logged,
                  {"vantor-tovik starting", "child_registry: reaped orphaned child from a prior session",
                   "restored auth session", "user_id=-42", "restoring gateway credentials from persisted session"});
  for (const char* line : {"ACP autostart failed", "gateway autostart failed", "sales-agent autostart failed"})
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  EXPECT_EQ(logged.find("no lumeral credential found"), std::string::npos) << logged;
}

TEST_F(SetupOrder, AnEmptyModelListStillRefreshesTheProviderLinesAndWritesTheVisionEntryFromThePool) {
  Scenario scenario;
  scenario.prepare = [] {
    ASSERT_TRUE(auth::write_gateway_credentials({lumeral_entry("lk-pool")}));
    ASSERT_TRUE(auth::save_session(stored_user({})));
  };
  scenario.check = [this](shell::HeadlessShell& shell, state::AppState& state, RecordingNeighbours& neighbours) {
    expect_agent_side_started(shell, neighbours);
    ASSERT_TRUE(eventually([&] {
      auto calls = neighbours.recorded();
      return std::find(calls.begin(), calls.end(),
                       "vision lk-pool https://gw.example/v1 " + state.vantor_core_dir.string()) != calls.end();
    }));
    EXPECT_NE(read_text(home() / ".env").find("LUMERAL_API_KEY=lk-pool"), std::string::npos);
  };
  const std::string logged = run_setup(scenario, "log-pool");
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  EXPECT_NE(logged.find("restored auth session"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("restoring gateway credentials"), std::string::npos) << logged;
}

TEST_F(SetupOrder, WithoutALumeralCredentialTheVisionEntryIsLeftOutAndTheThreeStartsStillRun) {
  Scenario scenario;
  scenario.prepare = [] { ASSERT_TRUE(auth::save_session(stored_user({}))); };
  scenario.check = [](shell::HeadlessShell& shell, state::AppState&, RecordingNeighbours& neighbours) {
    expect_agent_side_started(shell, neighbours);
    EXPECT_EQ(neighbours.recorded(), std::vector<std::string>{"sales-agent"});
  };
  const std::string logged = run_setup(scenario, "log-no-credential");
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  expect_in_order(logged, {"restored auth session", "no lumeral credential found for MCP config"});
}

// No session to restore: set-up says why, succeeds, and starts nothing of the agent side.
TEST_F(SetupOrder, WithoutASessionNothingOfTheAgentSideStarts) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no session file", [] {}, "no persisted auth session — waiting for login"},
      {"an empty token",
       [] {
         auto user = stored_user({lumeral_entry("lk-session")});
         user.token.clear();
         auto path = auth::auth_store_path();
         ASSERT_TRUE(path);
         ASSERT_TRUE(auth::write_store_file(*path, auth::StoreFile{auth::to_persisted(user)}));
       },
       "no persisted auth session — waiting for login"},
      {"a damaged session file",
       [] {
         auto path = auth::auth_store_path();
         ASSERT_TRUE(path);
         write_file(*path, "{ not json");
       },
       "load_session failed (continuing signed-out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    scenario.prepare = c.prepare;
    scenario.check = [](shell::HeadlessShell& shell, state::AppState&, RecordingNeighbours& neighbours) {
      // Whatever set-up starts, it has spawned before it returns.
      EXPECT_TRUE(event_payloads(shell, "acp:status").empty());
      EXPECT_TRUE(event_payloads(shell, "gateway:status").empty());
      EXPECT_TRUE(neighbours.recorded().empty());
      EXPECT_FALSE(auth::read_lumeral_pool_credential());
    };
    const std::string logged = run_setup(scenario, std::string("log-") + c.name);
    ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
    EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    EXPECT_EQ(logged.find("restored auth session"), std::string::npos) << logged;
    fs::remove_all(root_ / "config");
  }
}

TEST_F(SetupOrder, StepsRunInOrderAndEachDoesItsWork) {
  // Downloads a crashed run left behind.
  const fs::path cache = root_ / "cache/vantor-tovik";
  write_file(cache / "tovik-agent-download/helper-agent.zip", "partial");
  write_file(cache / "vantor-tovik-update/Tovik-setup.bin.0123456789abcdef.part", "partial");
  const std::string logged = run_setup(false);
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  // The log lines of the steps that log, in the order the steps must run.
  const std::vector<std::string> in_order = {
      "legacy CRM data migration applied",
      "vantor-tovik starting",
      "bootstrapped bundled agent into registry",
      "child_registry: reaped orphaned child from a prior session",
      "child_registry: reaped orphaned child process(es) from a prior session",
      "no persisted auth session \u2014 waiting for login",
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
  // The registry records the version that runs now.
  EXPECT_NE(saved.find(R"("version": "0.5.5")"), std::string::npos) << saved;
  EXPECT_TRUE(fs::is_empty(cache / "tovik-agent-download"));
  EXPECT_TRUE(fs::is_empty(cache / "vantor-tovik-update"));
}

TEST_F(SetupOrder, ATrayThatCannotBeMadeStopsTheStartBeforeAnyLaterStep) {
  const std::string logged = run_setup(true);
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  expect_nothing_after_the_tray(logged);
}

TEST_F(SetupOrder, ATrayImageThatCannotBeReadStopsTheStartBeforeAnyLaterStep) {
  Scenario scenario;
  scenario.tray_image_fails = true;
  const std::string logged = run_setup(scenario, "log-tray-image");
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  expect_nothing_after_the_tray(logged);
}

TEST_F(SetupOrder, TheStoredLanguageBecomesTheTrayLanguage) {
  struct Case {
    const char* stored;
    desktop::TrayLanguage expected;
  };
  for (const auto& c : {Case{R"("zh-CN")", desktop::TrayLanguage::zh}, Case{R"("fr_FR")", desktop::TrayLanguage::fr},
                        Case{R"("pt")", desktop::TrayLanguage::en}, Case{"5", desktop::TrayLanguage::ar}}) {
    SCOPED_TRACE(c.stored);
    Scenario scenario;
    scenario.ui_language = c.stored;
    scenario.check = [&](shell::HeadlessShell&, state::AppState&, RecordingNeighbours&) {
      EXPECT_EQ(state::current_tray_language(), c.expected);
    };
    const std::string logged = run_setup(scenario, "log-language");
    ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  }
}

// Only a recorded process that is still the Python child an earlier run started is ended; the registry is cleared.
TEST_F(SetupOrder, OrphanReapingEndsOnlyOurOwnSurvivors) {
  Scenario scenario;
  scenario.orphan = false;
  std::vector<pid_t> spared;
  pid_t survivor = -1;
  scenario.prepare = [&] {
    const auto pids = children::child_pids_path();
    ASSERT_TRUE(pids);
    survivor = spawn_python_sleeper();
    const pid_t reused = spawn_python_sleeper();  // recorded with another start time: the id was given anew
    const pid_t other = ::fork();
    if (other == 0) {
      ::execlp("sleep", "sleep", "120", nullptr);
      ::_exit(127);
    }
    ASSERT_GT(survivor, 0);
    ASSERT_GT(reused, 0);
    ASSERT_GT(other, 0);
    ASSERT_TRUE(eventually([&] { return read_text("/proc/" + std::to_string(other) + "/comm") == "sleep\n"; }));
    spared = {reused, other};
    auto record = [](pid_t pid, std::uint64_t start) {
      return children::ChildRecord{static_cast<std::uint32_t>(pid), start};
    };
    ASSERT_TRUE(children::write_child_pids(
        *pids, {record(::getpid(), start_time_of(::getpid())), record(reused, start_time_of(reused) + 1),
                record(other, start_time_of(other)), record(survivor, start_time_of(survivor))}));
  };
  scenario.check = [&](shell::HeadlessShell&, state::AppState&, RecordingNeighbours&) {
    // The reap signals it; it is gone a moment later.
    EXPECT_TRUE(eventually([&] { return !alive(survivor); })) << "the survivor was ended";
    for (pid_t pid : spared) {
      EXPECT_TRUE(alive(pid)) << pid;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    const auto pids = children::child_pids_path();
    EXPECT_TRUE(children::read_child_pids(*pids).empty());
  };
  const std::string logged = run_setup(scenario, "log-reap");
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
  EXPECT_NE(logged.find("child_registry: reaped orphaned child from a prior session"), std::string::npos) << logged;
}

TEST_F(SetupOrder, AnEmptyChildRegistryIsLeftUntouched) {
  Scenario scenario;
  scenario.orphan = false;
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
  scenario.prepare = [&] {
    const auto pids = children::child_pids_path();
    ASSERT_TRUE(pids);
    write_file(*pids, "");
    fs::last_write_time(*pids, then);
  };
  scenario.check = [&](shell::HeadlessShell&, state::AppState&, RecordingNeighbours&) {
    const auto pids = children::child_pids_path();
    EXPECT_EQ(fs::file_size(*pids), 0u);
    EXPECT_EQ(fs::last_write_time(*pids), then) << "not rewritten";
  };
  const std::string logged = run_setup(scenario, "log-empty-registry");
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
}

TEST_F(SetupOrder, AnInstallationNamesItsFolderToTheChildren) {
  Scenario scenario;
  scenario.installed = true;
  const std::string logged = run_setup(scenario, "log-installed");
  ASSERT_FALSE(::testing::Test::HasFailure()) << logged;
}

void SetupOrder::expect_nothing_after_the_tray(const std::string& logged) {
  EXPECT_EQ(logged.find("legacy CRM data migration"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("vantor-tovik starting"), std::string::npos) << logged;
  EXPECT_TRUE(fs::exists(install_root() / "0.8.0")) << "not pruned";
  EXPECT_TRUE(fs::exists(root_ / "home/.tovik/agents/sales-agent/materials/price-list.txt"));
  EXPECT_FALSE(fs::exists(root_ / "home/.tovik/agents/whatsapp-agent"));
}

}  // namespace
}  // namespace tovik::app
