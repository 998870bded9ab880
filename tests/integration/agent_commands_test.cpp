// The page's agent_start, agent_stop and agent_restart through the dispatcher, against a real registry file, real
// package manifests and the stand-in backend (a stub "uvicorn" package run by a real Python through the agent's
// interpreter link), with the host's intervals shortened.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_host/agent_commands.h"
#include "agent_host/host.h"
#include "app/commands.h"
#include "component/registry.h"
#include "sales_agent/settings.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/page_call.h"
#include "support/quick_agent_host.h"

namespace tovik::agent_host {
namespace {

namespace fs = std::filesystem;
namespace as = agent_status;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using tovik::testing::eventually;
using tovik::testing::free_port;
using tovik::testing::slurp;
using tovik::testing::TempDir;

class AgentCommandsTest : public ::testing::Test {
 protected:
  // PYTHONPATH is set for the whole process and inherited by the Python children, which is how
  // they find the stub package.
  static void SetUpTestSuite() {
    tovik::testing::use_sandbox_home();
    ::setenv("PYTHONPATH", (tovik::testing::fixtures_dir() / "fake_agent_backend").c_str(), 1);
  }

  void SetUp() override {
    // The resolver is global to the process, so the registry of each test lands in its own
    // temporary directory and TearDown puts an empty resolver back. The path is captured by value
    // and does not depend on the fixture staying alive.
    component::set_local_data_dir_resolver([dir = dir_.path() / "local"]() -> Result<fs::path> { return dir; });
    state_ = std::make_shared<state::AppState>(dir_.path(), dir_.path() / "core", dir_.path() / "sales",
                                               dir_.path() / "db", "key-0123456789", std::nullopt);
    tovik::testing::use_quick_agent_host(*settings_);
    // The shell gets the same shared objects that the fixture keeps, so a test can look into
    // state_ after a command, as the gate checks do.
    shell_.managed().manage(state_);
    shell_.managed().manage(settings_);
    shell_.managed().manage(runtime_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  void TearDown() override {
    // Ids may be listed twice or belong to refused starts; a stop of an agent that is not running
    // is harmless and its answer is ignored here. Since call() records starts and restarts but not
    // stops, started_ does not change while it is being walked.
    for (const auto& id : started_) call("agent_stop", id);
    runtime_.reset();
    component::set_local_data_dir_resolver({});
  }

  // An installed package: its manifest and a ".venv/bin/python" link to the real Python.
  fs::path install(const std::string& id, ordered_json launch = {{"port", 0}}) {
    // Call this once per id in a test: create_symlink throws when the link already exists. The
    // default launch has port 0 and no fixedPort, which gives no usable port, so the port must
    // then come from the registry entry.
    const fs::path folder = dir_.path() / "agents" / id;
    fs::create_directories(folder / ".venv" / "bin");
    fs::create_symlink(tovik::testing::python(), folder / ".venv" / "bin" / "python");
    ordered_json manifest = {{"agentId", id}, {"version", "1.0.0"}, {"launch", std::move(launch)}};
    // The temporary stream is closed at the end of this statement, so the manifest is complete on
    // disk before the folder is returned.
    std::ofstream(folder / "manifest.json") << manifest.dump();
    return folder;
  }
  // An empty port and port 0 are different entries: with none the manifest is asked, while 0 is
  // passed on as it stands.
  component::AgentEntry entry(const fs::path& folder, std::optional<std::uint16_t> port) {
    component::AgentEntry e;
    e.current_version = "1.0.0";
    e.install_path = folder.string();
    e.data_dir = (dir_.path() / "data").string();
    e.port = port;
    return e;
  }
  // Loads, changes and writes back the registry, so agents saved earlier in the test stay listed.
  // A failed ASSERT leaves this helper but not the test that called it.
  void save(const std::string& id, const component::AgentEntry& e) {
    const fs::path path = *component::component_registry_path();
    component::Registry registry = component::load_component_registry(path);
    component::upsert_registry_agent(registry, id, e);
    ASSERT_TRUE(component::save_component_registry(path, registry));
  }
  // An agent installed and registered with a free port of its own.
  fs::path add_agent(const std::string& id) {
    const fs::path folder = install(id);
    save(id, entry(folder, free_port()));
    return folder;
  }

  Result<ordered_json> call(const std::string& command, const std::string& agent_id) {
    // The id is noted before the command runs, so TearDown also stops an agent whose start
    // answered with an error.
    if (command == "agent_start" || command == "agent_restart") started_.push_back(agent_id);
    return tovik::testing::page_call(shell_, command, ordered_json{{"agentId", agent_id}});
  }
  // A success becomes a text of its own, so a comparison with an expected error fails readably
  // instead of reading an error that is not there.
  static std::string error_of(const Result<ordered_json>& r) { return r ? std::string("<success>") : r.error().text(); }

  // Builds a fresh list from the shell's record at each call, which lets eventually() poll it; a
  // list already taken does not grow.
  std::vector<ordered_json> events(std::string_view name) {
    std::vector<ordered_json> out;
    for (const auto& e : shell_.events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  bool last_status_is(const std::string& id, const AgentStatus& s) {
    auto all = events("agent:status");
    return !all.empty() && all.back() == agent_status_event(id, s);
  }
  // One JSON document per line. parse throws on a half-written line, so callers first wait for
  // Running or for the closing newline.
  static std::vector<nlohmann::json> launches(const fs::path& folder) {
    std::vector<nlohmann::json> out;
    for (const auto& line : tovik::testing::lines_of(slurp(folder / "launches.log")))
      out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::uint16_t registered_port(const std::string& id) {
    return *component::load_component_registry(*component::component_registry_path()).agents.at(id).port;
  }

  // Members are destroyed in reverse order, so the directory outlives the objects that were given
  // paths inside it.
  TempDir dir_;
  shell::HeadlessShell shell_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<AgentHostSettings> settings_ = std::make_shared<AgentHostSettings>();
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>(rt::RuntimeOptions{4, 8});
  std::vector<std::string> started_;
};

TEST_F(AgentCommandsTest, StartRunsTheAgentAndStopAnswersNullWithStopped) {
  const fs::path folder = add_agent("my-agent");
  const std::uint16_t port = registered_port("my-agent");

  // The null answer means that the backend was launched, not that it is healthy yet, hence the
  // wait for Running.
  ASSERT_EQ(call("agent_start", "my-agent"), ordered_json(nullptr));
  ASSERT_TRUE(eventually([&] { return last_status_is("my-agent", as::Running{port}); }));
  ASSERT_EQ(launches(folder).size(), 1u);
  // The recorded program is the link inside the package, not the real interpreter it points to.
  EXPECT_EQ(launches(folder)[0]["argv"][0], (folder / ".venv" / "bin" / "python").string());

  // A second start leaves the live backend alone.
  const auto before = events("agent:status").size();
  EXPECT_EQ(call("agent_start", "my-agent"), ordered_json(nullptr));
  EXPECT_EQ(launches(folder).size(), 1u);
  EXPECT_EQ(events("agent:status").size(), before);

  const int pid = launches(folder)[0]["pid"].get<int>();
  EXPECT_EQ(call("agent_stop", "my-agent"), ordered_json(nullptr));
  EXPECT_TRUE(last_status_is("my-agent", as::Stopped{}));
  // Checked without waiting: by the time the stop answers, the process has ended.
  EXPECT_FALSE(tovik::testing::process_alive(pid));

  // A stop of an agent that never ran, or is not installed at all, answers null and announces stopped each time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("agent_stop", "never-installed"), ordered_json(nullptr));
    EXPECT_TRUE(last_status_is("never-installed", as::Stopped{}));
  }
}

TEST_F(AgentCommandsTest, RestartStopsThenStartsAndAFailedStartLeavesTheAgentStopped) {
  const fs::path folder = add_agent("my-agent");
  const std::uint16_t port = registered_port("my-agent");
  ASSERT_EQ(call("agent_start", "my-agent"), ordered_json(nullptr));
  ASSERT_TRUE(eventually([&] { return last_status_is("my-agent", as::Running{port}); }));

  ASSERT_EQ(call("agent_restart", "my-agent"), ordered_json(nullptr));
  // A Running from the first life is already recorded, so the test asks for the last status; the
  // second launch record then shows that a new process is behind it.
  ASSERT_TRUE(eventually([&] { return last_status_is("my-agent", as::Running{port}); }));
  EXPECT_EQ(launches(folder).size(), 2u);

  // Without its manifest the agent can still be stopped but not started. The restart therefore
  // fails in its second half, with Stopped as the last status and no third launch.
  fs::remove(folder / "manifest.json");
  const auto r = call("agent_restart", "my-agent");
  EXPECT_THAT(error_of(r), HasSubstr("read package manifest"));
  EXPECT_TRUE(last_status_is("my-agent", as::Stopped{}));
  EXPECT_EQ(launches(folder).size(), 2u);
}

// Which port and interpreter a start hands to the backend (the stand-in never listens here, so the start is
// seen in its launch record).
TEST_F(AgentCommandsTest, PortRuleAndInterpreter) {
  const std::uint16_t entry_port = free_port();
  const std::uint16_t manifest_port = free_port();
  const fs::path other_python = dir_.path() / "elsewhere" / "python3";
  fs::create_directories(other_python.parent_path());
  fs::create_symlink(tovik::testing::python(), other_python);
  // The expected outcome is read in this order: interpreter_tail set means a crashed status, an
  // empty port means the no-port error, and otherwise the launch record must show the port. The
  // tail is relative to the package folder.
  struct Case {
    const char* name;
    std::optional<std::uint16_t> entry_port;
    ordered_json launch;
    bool with_venv_python;
    std::optional<std::uint16_t> port;  // none: the no-port error
    std::optional<std::string> interpreter_tail;
  };
  // The entry's port wins, even when it is 0. Without one, the manifest's port counts if fixedPort
  // is true and the port is not 0; {"port": 0, "fixedPort": true} therefore ends in the error.
  const std::vector<Case> cases = {
      {"entry port wins", entry_port, {{"port", manifest_port}, {"fixedPort", true}}, false, entry_port, {}},
      {"entry port 0 used", 0, {{"port", manifest_port}, {"fixedPort", true}}, false, 0, {}},
      {"fixed manifest port", {}, {{"port", manifest_port}, {"fixedPort", true}}, false, manifest_port, {}},
      {"fixedPort absent", {}, {{"port", manifest_port}}, false, {}, {}},
      {"fixed port 0", {}, {{"port", 0}, {"fixedPort", true}}, false, {}, {}},
      {"no port at all", {}, ordered_json::object(), false, {}, {}},
      {"venvPython over venvRelative", entry_port, {{"venvRelative", "env2"}}, true, entry_port, {}},
      {"venvRelative without venvPython", entry_port, {{"venvRelative", "env2"}}, false, {}, "env2/bin/python"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets an id of its own, "agent-0", "agent-1" and so on, and with it a fresh folder
    // and launch record.
    const std::string id = "agent-" + std::to_string(n++);
    const fs::path folder = install(id, c.launch);
    std::ofstream(folder / "scenario.json") << R"({"listen": false})";
    auto e = entry(folder, c.entry_port);
    if (c.with_venv_python) e.venv_python = other_python.string();
    e.enabled = false;  // not looked at
    save(id, e);

    const auto r = call("agent_start", id);
    if (c.interpreter_tail) {
      // The interpreter is missing: no command error, but a crashed status with the host's message.
      EXPECT_EQ(r, ordered_json(nullptr));
      EXPECT_TRUE(
          last_status_is(id, as::Crashed{"agent venv python not found: " + (folder / *c.interpreter_tail).string()}));
      continue;
    }
    if (!c.port) {
      EXPECT_EQ(error_of(r), fmt::format("agent {} has no port (dynamic ports not yet supported)", id));
      // The shell's record holds the events of earlier rows too, so the check is that none carries
      // this id rather than that there are none.
      for (const auto& ev : events("agent:status")) EXPECT_NE(ev["agentId"], id);
      EXPECT_FALSE(fs::exists(folder / "launches.log"));
      continue;
    }
    ASSERT_EQ(r, ordered_json(nullptr));
    // The launch's line, whole: the stand-in may still be writing it when the file appears.
    ASSERT_TRUE(eventually([&] {
      const std::string text = slurp(folder / "launches.log");
      return !text.empty() && text.back() == '\n';
    }));
    const auto all = launches(folder);
    ASSERT_EQ(all.size(), 1u);
    // Index 10 follows from the command line: interpreter, -X, utf8, -u, -m, uvicorn, module,
    // --host, the address and --port take 0 to 9.
    EXPECT_EQ(all[0]["argv"][10], std::to_string(*c.port));
    EXPECT_EQ(all[0]["argv"][0],
              c.with_venv_python ? other_python.string() : (folder / ".venv" / "bin" / "python").string());
    call("agent_stop", id);
  }
}

TEST_F(AgentCommandsTest, UnknownIdsAndTheSalesAgent) {
  add_agent("my-agent");
  EXPECT_EQ(error_of(call("agent_start", "ghost-agent")), "agent ghost-agent not in registry");
  // Only the exact id is the sales agent; another letter case is an ordinary (here unregistered) agent.
  EXPECT_EQ(error_of(call("agent_start", "Sales-Agent")), "agent Sales-Agent not in registry");
  // Unlike a start, a stop does not require the id to be in the registry.
  EXPECT_EQ(call("agent_stop", "Sales-Agent"), ordered_json(nullptr));
  EXPECT_TRUE(last_status_is("Sales-Agent", as::Stopped{}));
  EXPECT_TRUE(events("sales-agent:status").empty());
  // Ids that were never installed get their answers without a gate kept for them; a listed agent has one.
  for (const std::string id : {"ghost-agent", "Sales-Agent"}) {
    EXPECT_EQ(call("agent_restart", id).error().text(), "agent " + id + " not in registry");
    EXPECT_FALSE(state_->agent_gates.has_gate(id)) << id;
  }
  // A stop alone is enough to create the gate, as this agent is registered but was not started.
  EXPECT_EQ(call("agent_stop", "my-agent"), ordered_json(nullptr));
  EXPECT_TRUE(state_->agent_gates.has_gate("my-agent"));

  // The sales agent's own start (on a port of its own): its code folder is missing, which it announces as crashed.
  auto sales_settings = std::make_shared<sales_agent::SalesAgentSettings>();
  sales_settings->port = tovik::testing::free_port();
  shell_.managed().manage(sales_settings);
  // The command still answers null here; the failure is told through the status event.
  EXPECT_EQ(call("agent_start", "sales-agent"), ordered_json(nullptr));
  auto sales = events("sales-agent:status");
  ASSERT_FALSE(sales.empty());
  EXPECT_EQ(sales.back()["status"]["kind"], "crashed");
  EXPECT_THAT(sales.back()["error"].get<std::string>(),
              HasSubstr("locate sales-agent: sales-agent directory not found at "));
  EXPECT_EQ(call("agent_stop", "sales-agent"), ordered_json(nullptr));
  sales = events("sales-agent:status");
  EXPECT_THAT(sales.back().dump(), HasSubstr("\"stopped\""));
}

TEST_F(AgentCommandsTest, HostileIdsAreRefusedBeforeAnythingStarts) {
  const fs::path folder = add_agent("my-agent");
  // The explicit length 3 keeps the zero byte inside the id; built from the literal alone, the
  // string would end after "a".
  const std::vector<std::string> hostile = {"",    ".hidden", "../my-agent", "a/b", "a\\b", std::string("a\0b", 3),
                                            "a\nb"};
  for (const auto& id : hostile) {
    SCOPED_TRACE(id);
    for (const char* command : {"agent_start", "agent_restart"})
      EXPECT_EQ(error_of(call(command, id)), fmt::format("invalid agent id '{}'", id));
  }
  // The refusal comes before any status is announced, so the record is empty and not merely free
  // of a Starting.
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_FALSE(fs::exists(folder / "launches.log"));
}

}  // namespace
}  // namespace tovik::agent_host
