// An agent backend's start, supervision and stop against a stand-in backend: a stub "uvicorn" package (first on
// PYTHONPATH after the install folder) run by a real Python through the agent's ".venv/bin/python" link, on a
// free loopback port per test, with the intervals shortened.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_host/host.h"
#include "agent_host/runtime.h"
#include "children/child_registry.h"
#include "core/log.h"
#include "platform/process.h"
#include "shell/headless/headless_shell.h"
#include "state/system_proxy.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/log_file.h"
#include "support/quick_agent_host.h"

namespace tovik::agent_host {
namespace {

namespace fs = std::filesystem;
namespace as = agent_status;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovik::testing::eventually;
using tovik::testing::free_port;
using tovik::testing::process_alive;
using tovik::testing::slurp;
using tovik::testing::TempDir;

// Where the test process's log lines go (its standard-error output, kept in a file to be read back).
fs::path& log_file() {
  // Made on first use and returned by reference, so SetUpTestSuite can assign the path that SetUp
  // and logged() read later.
  static fs::path path;
  return path;
}

class AgentBackendTest : public ::testing::Test {
 protected:
  // Each test runs in a process of its own, before any thread is started.
  static void SetUpTestSuite() {
    tovik::testing::use_sandbox_home();
    ::setenv("PYTHONPATH", (tovik::testing::fixtures_dir() / "fake_agent_backend").c_str(), 1);
    ::setenv("HTTPS_PROXY", "http://proxy.test:3128", 1);
    // The directory is held by a pointer that is not deleted, so it is still there for lines
    // logged while the process shuts down.
    static TempDir* logs = new TempDir();
    log_file() = logs->path() / "test.log";
    tovik::testing::log_to_file(log_file());
  }

  void SetUp() override {
    // Emptied so that logged() cannot find a line from an earlier test; the file itself stays, as
    // the log output keeps going to it.
    fs::resize_file(log_file(), 0);
    install_ = dir_.path() / "install";
    fs::create_directories(install_ / ".venv" / "bin");
    fs::create_symlink(tovik::testing::python(), install_ / ".venv" / "bin" / "python");
    spec_.agent_id = "my-agent";
    spec_.manifest.agent_id = "my-agent";
    spec_.manifest.launch.module = "backend.app:api";
    // Differs from the default of 3, so the command line shows that the manifest's value was used.
    spec_.manifest.launch.graceful_shutdown_seconds = 7;
    spec_.manifest.data.root_env = "MY_AGENT_HOME";
    spec_.manifest.data.db_file_name = "agent.db";
    spec_.interpreter = install_ / ".venv" / "bin" / "python";
    spec_.install_path = install_;
    spec_.data_dir = dir_.path() / "data";
    spec_.port = free_port();
    tovik::testing::use_quick_agent_host(settings_);
  }

  void TearDown() override {
    // Runs after tests that already stopped the backend or never got one running, so a stop must
    // cope with having nothing to end. It needs the runtime's executor and so comes before the
    // reset.
    run(stop_agent_backend(shell_, host_, spec_.agent_id));
    runtime_.reset();
  }

  // Replaces the whole scenario and closes the file in one statement. Call it before start(); a
  // test that does not call it gets a backend that answers healthily.
  void scenario(const nlohmann::json& j) { std::ofstream(install_ / "scenario.json") << j.dump(); }

  // Blocks the test's thread until the task is done; other work in the runtime carries on
  // meanwhile.
  template <typename T>
  T run(rt::Task<T> task) {
    return test::block_on(runtime_->executor(), std::move(task));
  }

  // For a launched backend the answer is Starting; Running arrives later as an event, or as the
  // answer to a second start.
  AgentStatus start() { return run(start_agent_backend(spec_, shell_, host_, settings_)); }
  void stop() { run(stop_agent_backend(shell_, host_, spec_.agent_id)); }

  // seen_ counts events of every name, not just agent:status, which is why it indexes the shell's
  // full record and the filter comes after it.
  std::vector<nlohmann::ordered_json> statuses() {
    std::vector<nlohmann::ordered_json> out;
    const auto events = shell_.events();
    for (std::size_t i = seen_; i < events.size(); ++i)
      if (events[i].event == "agent:status") out.push_back(events[i].payload);
    return out;
  }
  // Later calls of statuses() see only the events from here on.
  void forget_events() { seen_ = shell_.events().size(); }
  // Expected events are whole payloads, so a comparison covers the id and the error text as well
  // as the kind.
  nlohmann::ordered_json ev(const AgentStatus& s) { return agent_status_event(spec_.agent_id, s); }
  bool last_status_is(const AgentStatus& s) {
    auto all = statuses();
    return !all.empty() && all.back() == ev(s);
  }
  std::vector<nlohmann::json> launches() {
    std::vector<nlohmann::json> out;
    for (const auto& line : tovik::testing::lines_of(slurp(install_ / "launches.log")))
      out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static bool logged(const std::string& text) {
    // Lines may still be waiting in the logger; without the flush a search could miss one that was
    // already logged.
    log::flush();
    return slurp(log_file()).find(text) != std::string::npos;
  }
  // Null when the host holds no backend, so check or wait before using the result.
  std::shared_ptr<platform::Child> stored_child() { return run(host_->child.get()); }
  // Goes by the launch records, so it covers each restarted process and not just the one the host
  // holds now. With no launches it is true.
  bool launched_all_ended() {
    for (const auto& l : launches())
      if (process_alive(l["pid"].get<std::uint32_t>())) return false;
    return true;
  }

  TempDir dir_;
  fs::path install_;
  shell::HeadlessShell shell_;
  std::shared_ptr<AgentHost> host_ = new_agent_host();
  AgentLaunchSpec spec_;
  AgentHostSettings settings_;
  std::size_t seen_ = 0;
  // Declared last and so destroyed first, before the shell and the host that its tasks work with.
  std::unique_ptr<rt::Runtime> runtime_ = std::make_unique<rt::Runtime>(rt::RuntimeOptions{4, 8});
};

TEST_F(AgentBackendTest, StartsToRunningWithItsCommandLineFolderAndEnvironment) {
  EXPECT_EQ(start(), AgentStatus{as::Starting{}});
  ASSERT_TRUE(eventually([&] { return last_status_is(as::Running{spec_.port}); }));
  // The exact list also shows that nothing else was announced between the launch and the healthy
  // answer.
  EXPECT_EQ(statuses(), (std::vector{ev(as::Starting{}), ev(as::Running{spec_.port})}));

  auto all = launches();
  ASSERT_EQ(all.size(), 1u);
  const auto& launch = all[0];
  const std::string port = std::to_string(spec_.port);
  EXPECT_EQ(launch["argv"],
            nlohmann::json({spec_.interpreter.string(), "-X", "utf8", "-u", "-m", "uvicorn", "backend.app:api",
                            "--host", "127.0.0.1", "--port", port, "--timeout-graceful-shutdown", "7"}));
  EXPECT_EQ(fs::path(launch["cwd"].get<std::string>()), install_);
  const auto& env = launch["env"];
  // The install folder comes first, so the agent's own modules are found before those of the
  // inherited path.
  EXPECT_EQ(env["PYTHONPATH"],
            install_.string() + ":" + (tovik::testing::fixtures_dir() / "fake_agent_backend").string());
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["VANTOR_DISABLE_LOCAL_STT"], "1");
  EXPECT_EQ(env["API_PORT"], port);
  EXPECT_EQ(env["API_HOST"], "127.0.0.1");
  EXPECT_EQ(env["TOVIK_AGENT_DATA_DIR"], spec_.data_dir.string());
  EXPECT_EQ(env["MY_AGENT_HOME"], spec_.data_dir.string());
  // The variable's name is made from the agent id, my-agent giving MY_AGENT_DB_PATH, while
  // MY_AGENT_HOME above is taken from the manifest's root_env. The database file sits in a "data"
  // folder below the data directory.
  EXPECT_EQ(env["MY_AGENT_DB_PATH"], (spec_.data_dir / "data" / "agent.db").string());
  const auto proxies = state::apply_system_proxy_env();
  // Keeps the loop below from passing over an empty list.
  EXPECT_FALSE(proxies.empty());
  for (const auto& [name, value] : proxies) EXPECT_EQ(env[name], value) << name;

  // The output goes to the agent's log; the child registry lists the backend.
  const auto pid = stored_child()->id();
  EXPECT_THAT(slurp(fs::path(std::getenv("VANTOR_TOVIK_LOG_DIR")) / "my-agent.log"), HasSubstr("my-agent spawn"));
  EXPECT_THAT(slurp(fs::path(std::getenv("XDG_DATA_HOME")) / "Tovik" / "child-pids.txt"),
              HasSubstr(std::to_string(pid)));

  // A start of the live backend answers its status and does nothing else.
  EXPECT_EQ(start(), AgentStatus{as::Running{spec_.port}});
  EXPECT_EQ(statuses().size(), 2u);
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(AgentBackendTest, AnyAnswerBelow500CountsAsRunningLateOrNot) {
  // 499 is the last status that still counts as running; 503, in the unhealthy cases further down,
  // does not.
  for (const auto& s : {nlohmann::json{{"status", 404}}, nlohmann::json{{"status", 499}, {"delay", 0.3}}}) {
    SCOPED_TRACE(s.dump());
    scenario(s);
    start();
    ASSERT_TRUE(eventually([&] { return last_status_is(as::Running{spec_.port}); }));
    // Needed before the next scenario, because a start of a live backend would launch nothing. The
    // next start announces Starting before it answers, so the earlier Running cannot satisfy the
    // wait.
    stop();
  }
}

TEST_F(AgentBackendTest, DefaultsForAManifestWithoutModuleOrShutdownTime) {
  spec_.manifest.launch = {};
  spec_.manifest.data = {};
  // Builds the command without running it, so the defaults can be read from the arguments and the
  // environment.
  auto cmd = agent_backend_command(spec_);
  EXPECT_THAT(cmd.arguments(),
              ElementsAre("-X", "utf8", "-u", "-m", "uvicorn", "backend.main:app", "--host", "127.0.0.1", "--port",
                          std::to_string(spec_.port), "--timeout-graceful-shutdown", "3"));
  EXPECT_EQ(cmd.env_value("TOVIK_AGENT_DATA_DIR"), spec_.data_dir.string());
  // Without a database file name in the manifest the variable is left out altogether, not set to
  // an empty text.
  EXPECT_EQ(cmd.env_value("MY_AGENT_DB_PATH"), std::nullopt);
  // Letters are raised and each "-" becomes "_", but the dot is kept.
  EXPECT_EQ(db_path_variable("my-agent.v2-X"), "MY_AGENT.V2_X_DB_PATH");
}

TEST_F(AgentBackendTest, AnUnhealthyBackendIsEndedReportedCrashedAndRestarted) {
  struct Case {
    nlohmann::json scenario;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{{"status", 503}}, "/api/health HTTP 503 Service Unavailable"},
      {{{"listen", false}}, "connect failed: "},
  };
  // The probe gives up only after Python has started and recorded its launch (or answered), however slowly.
  settings_.probe_limit = 5s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    scenario(c.scenario);
    start();
    // Crashed, then the restart's starting.
    ASSERT_TRUE(eventually([&] {
      auto all = statuses();
      // The size is tested first, so index 1 exists when it is read. Requiring three events also
      // proves that the restart has begun.
      return all.size() >= 3 && all[1]["status"]["kind"] == "crashed";
    }));
    auto all = statuses();
    EXPECT_EQ(all[0], ev(as::Starting{}));
    // Just the start is compared, since the rest of a connection error depends on the system.
    EXPECT_THAT(all[1]["error"].get<std::string>(), StartsWith(c.message_start));
    EXPECT_EQ(all[2], ev(as::Starting{}));
    // The first record belongs to the backend that failed its probe; the restart may already have
    // added a second one.
    const auto first = launches().at(0)["pid"].get<std::uint32_t>();
    EXPECT_TRUE(eventually([&] { return !process_alive(first); }));
    stop();
    EXPECT_TRUE(launched_all_ended());
    // With the old records gone, the first record in the next round is that round's own process.
    std::filesystem::remove(install_ / "launches.log");
    forget_events();
  }
}

TEST_F(AgentBackendTest, AnExitIsReportedWithItsCodeAndRestartedUntilTheWindowIsFull) {
  // The backend stays up for a moment before it exits, so that each life reaches Running and the
  // expected list below is the same for every one.
  scenario({{"exit_after_ms", 150}, {"exit_code", 3}});
  start();
  // Giving up is the last step of the chain; once it is logged, the events and launches can be
  // counted without a race.
  ASSERT_TRUE(eventually([&] { return logged("too many restarts in window \u2014 giving up"); }));
  const auto crashed = ev(as::Crashed{"agent my-agent exited (code=Some(3))"});
  EXPECT_TRUE(logged("agent my-agent exited (code=Some(3))"));
  std::vector<nlohmann::ordered_json> one_life = {ev(as::Starting{}), ev(as::Running{spec_.port}), crashed};
  std::vector<nlohmann::ordered_json> expected;
  // Four lives are the first start and three restarts: 4 x 3 = 12 events, four launches and three
  // entries in restarts. The fourth exit finds the window full.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), one_life.begin(), one_life.end());
  EXPECT_EQ(statuses(), expected);
  EXPECT_EQ(launches().size(), 4u);
  EXPECT_EQ(run(host_->restarts.get()).size(), 3u);
  EXPECT_EQ(stored_child(), nullptr);
}

TEST_F(AgentBackendTest, ASignalledBackendReadsCodeNone) {
  start();
  ASSERT_TRUE(eventually([&] { return last_status_is(as::Running{spec_.port}); }));
  ::kill(static_cast<pid_t>(stored_child()->id()), SIGKILL);
  // Starting, Running and Crashed make three. More may follow from the restart, so the crash is
  // read at index 2 and not as the last event.
  ASSERT_TRUE(eventually([&] { return statuses().size() >= 3; }));
  EXPECT_EQ(statuses()[2], ev(as::Crashed{"agent my-agent exited (code=None)"}));
}

TEST_F(AgentBackendTest, AMissingInterpreterOrAFolderInItsPlaceCrashesAfterStarting) {
  // The second path exists but is a folder, so a check for mere existence would let it through.
  for (const auto& interpreter : {install_ / "nowhere" / "python", install_ / ".venv"}) {
    SCOPED_TRACE(interpreter);
    spec_.interpreter = interpreter;
    const AgentStatus crashed = as::Crashed{"agent venv python not found: " + interpreter.string()};
    // The crash is the start's own answer, so nothing has to be polled here.
    EXPECT_EQ(start(), crashed);
    EXPECT_EQ(statuses(), (std::vector{ev(as::Starting{}), ev(crashed)}));
    forget_events();
  }
}

// A process of its own listening on the port at host ("::" listens dual-stack, holding 127.0.0.1:port as well);
// its image name is that of `program`.
struct PortHolder {
  platform::Child child;
  // The script blocks reading its standard input and ends at end of file, so the holder keeps the
  // port for as long as this stays open.
  platform::UniqueFd in;
};
PortHolder hold_port(const std::string& program, std::uint16_t port, const std::string& host = "127.0.0.1") {
  platform::Command cmd(program);
  cmd.args({"-c",
            "import socket,sys\n"
            "v6=':' in sys.argv[2]\n"
            "s=socket.socket(socket.AF_INET6 if v6 else socket.AF_INET)\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "if v6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
            "s.bind((sys.argv[2], int(sys.argv[1]))); s.listen()\n"
            "print('ready', flush=True); sys.stdin.read()\n",
            std::to_string(port), host});
  cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
  auto child = platform::spawn(std::move(cmd));
  EXPECT_TRUE(child) << child.error().text();
  PortHolder h{std::move(*child), {}};
  h.in = h.child.take_stdin();
  auto out = h.child.take_stdout();
  // The script prints "ready" after listen(), so the port is really taken when this returns.
  EXPECT_EQ(tovik::testing::read_line(out.get()), "ready");
  return h;
}

TEST_F(AgentBackendTest, OnlyARecordedPythonOrphanIsEndedAnyOtherHolderIsRefusedAndLeftRunning) {
  // A copy of the interpreter under a name that is not Python's.
  const fs::path other = dir_.path() / "node";
  // canonical follows the links to the real binary, so the copy is a program file whose process
  // shows up as "node".
  fs::copy_file(fs::canonical(tovik::testing::python()), other);

  for (const char* host : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(host);
    auto orphan = hold_port(tovik::testing::python(), spec_.port, host);
    // The record is what allows the start to end this process: the same Python holder without it
    // is refused in the second half of the test.
    children::record_child_pid(orphan.child.id());
    EXPECT_EQ(start(), AgentStatus{as::Starting{}});
    // try_wait also collects the ended child. An error from it counts as not ended, so the wait
    // goes on.
    EXPECT_TRUE(eventually([&] { return orphan.child.try_wait().value_or(std::nullopt).has_value(); }));
    ASSERT_TRUE(eventually([&] { return last_status_is(as::Running{spec_.port}); }));
    stop();
    forget_events();
  }

  struct Case {
    std::string program;
    std::string name;
    std::string host;
  };
  // The host reports the name of the real program, which can differ from that of the link used to
  // run it.
  const std::string python_name = fs::canonical(tovik::testing::python()).filename().string();
  const std::vector<Case> cases = {
      {tovik::testing::python(), python_name, "127.0.0.1"},
      {other.string(), "node", "127.0.0.1"},
      {tovik::testing::python(), python_name, "::"},
      {other.string(), "node", "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " on " + c.host);
    auto holder = hold_port(c.program, spec_.port, c.host);
    const AgentStatus refused = as::Crashed{
        fmt::format("port {} held by {} (pid {}); stop it and retry", spec_.port, c.name, holder.child.id())};
    EXPECT_EQ(start(), refused);
    // A single event: the port is checked before Starting is announced, unlike the missing
    // interpreter, which is reported after it.
    EXPECT_EQ(statuses(), std::vector{ev(refused)});
    EXPECT_TRUE(process_alive(holder.child.id()));
    EXPECT_EQ(holder.child.try_wait().value_or(std::nullopt), std::nullopt);
    forget_events();
  }
}

TEST_F(AgentBackendTest, AStopWinsOverTheProbeTheWatcherAndTheRestartPause) {
  struct Case {
    const char* when;
    nlohmann::json scenario;
    // Tells when the start has got to the stage that the stop is meant to interrupt.
    std::function<bool()> reached;
    const char* ended_log;
  };
  const std::vector<Case> cases = {
      {"probe", {{"listen", false}}, [this] { return launches().size() == 1; }, "health probe ended"},
      {"watcher", nlohmann::json::object(), [this] { return last_status_is(as::Running{spec_.port}); },
       "death watcher ended"},
      {"restart pause",
       {{"exit_after_ms", 100}, {"exit_code", 3}},
       [this] { return !run(host_->restarts.get()).empty(); },
       "automatic restart skipped"},
  };
  // Far longer than the test should take, so the probe of the backend that does not listen is
  // still running when the stop arrives.
  settings_.probe_limit = 60s;
  // Leaves time for the stop to arrive after the restart is counted but before it is carried out.
  settings_.restart_pause = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    scenario(c.scenario);
    start();
    ASSERT_TRUE(eventually([&] { return c.reached(); }));
    stop();
    // Waits until the interrupted task has logged its own end. After that it can announce nothing
    // more, so Stopped as the last status shows that no late Crashed or Starting followed the
    // stop. Each row looks for a different line, as the log is not emptied between rows.
    ASSERT_TRUE(eventually([&] { return logged(c.ended_log); }));
    EXPECT_TRUE(last_status_is(as::Stopped{}));
    EXPECT_EQ(stored_child(), nullptr);
    EXPECT_TRUE(launched_all_ended());
    std::filesystem::remove(install_ / "launches.log");
    forget_events();
  }
}

}  // namespace
}  // namespace tovik::agent_host
