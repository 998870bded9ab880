// The sales agent's start, health probe, supervision, stop and page commands against the fake sales agent
// (tests/fixtures/fake_sales_agent/): its stub uvicorn run by a real Python from the code folder's ".venv", on a
// free loopback port per test, with the intervals shortened.
#include "sales_agent/host.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "children/child_registry.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/log.h"
#include "net/loopback_http.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/unique_fd.h"
#include "sales_agent/data_root.h"
#include "sales_agent/stop.h"
#include "sales_agent/update_gate.h"
#include "shell/headless/headless_shell.h"
#include "shell/opener.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/fake_sales_agent.h"
#include "support/log_file.h"
#include "support/page_call.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;
namespace ss = core::sales_agent_status;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovik::testing::eventually;
using tovik::testing::slurp;
using tovik::testing::TempDir;

fs::path& log_file() {
  static fs::path path;
  return path;
}

// A Python program listening on host:port (as servers do, with SO_REUSEADDR: connections of earlier cases
// may linger in TIME_WAIT; "::" listens dual-stack, holding 127.0.0.1:port as well) in a process group of its
// own. With keep, it first hands the socket to a grandchild in a session of its own, which outlives it;
// grandchild is that one's id.
struct Listener {
  platform::Child child;
  std::uint32_t grandchild = 0;
};

Listener python_listener(std::uint16_t port, bool keep, const std::string& host = "127.0.0.1") {
  static constexpr const char* kScript = R"(
import os, socket, sys, time
v6 = ":" in sys.argv[3]
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if v6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind((sys.argv[3], int(sys.argv[1])))
s.listen()
other = 0
if sys.argv[2] == "keep":
    other = os.fork()
    if other == 0:
        os.setsid()
        time.sleep(600)
        os._exit(0)
print("ready", other, flush=True)
time.sleep(600)
)";
  platform::Command cmd(tovik::testing::python());
  cmd.args({"-c", kScript, std::to_string(port), keep ? "keep" : "alone", host});
  cmd.stdout_stream(platform::Stdio::piped()).own_process_group().kill_on_drop();
  auto child = platform::spawn(std::move(cmd));
  EXPECT_TRUE(child) << child.error().text();
  auto out = child->take_stdout();
  unsigned other = 0;
  const auto line = tovik::testing::read_line(out.get());
  EXPECT_EQ(std::sscanf(line.c_str(), "ready %u", &other), 1) << line;
  return {std::move(*child), other};
}

class SalesAgentHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tovik::testing::use_sandbox_home();
    static TempDir* home = new TempDir();
    ::setenv("TOVIK_HOME", (home->path() / "tovik-home").c_str(), 1);
    // A proxy that answers nothing: the loopback probes must go past it.
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      ::setenv(name, "http://127.0.0.1:9", 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    log_file() = home->path() / "test.log";
    tovik::testing::log_to_file(log_file());
  }

  void SetUp() override {
    fs::resize_file(log_file(), 0);
    tovik::testing::make_fake_sales_agent_code(code_);
    tovik::testing::link_venv(code_ / ".venv", tovik::testing::Venv::uvicorn);
    state_ = std::make_shared<state::AppState>(dir_.path(), dir_.path() / "core", code_, dir_.path() / "db",
                                               "key-0123456789", std::nullopt);
    settings_->port = tovik::testing::free_port();
    settings_->probe_request_limit = 300ms;
    // Long enough for Python to start on a loaded machine; a probe that succeeds ends at once.
    settings_->probe_limit = 20s;
    settings_->probe_pause = 20ms;
    settings_->death_watch_period = 20ms;
    settings_->restart_pause = 20ms;
    settings_->port_poll_interval = 20ms;
    shell_.managed().manage(state_);
    shell_.managed().manage(settings_);
    shell_.managed().manage(runtime_);
    shell_.managed().manage<shell::Opener>(opener_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  void TearDown() override {
    run(stop_sales_agent(shell_, state_));
    runtime_.reset();
  }

  template <typename T>
  T run(rt::Task<T> task) {
    return test::block_on(runtime_->executor(), std::move(task));
  }

  Result<core::SalesAgentStatus> start() { return run(start_sales_agent(shell_, state_)); }
  void stop() { run(stop_sales_agent(shell_, state_)); }
  void mode(const std::string& m) { std::ofstream(code_ / "fake-agent-mode") << m; }

  ordered_json status_json(const core::SalesAgentStatus& s) { return json::to_json(s); }
  // The statuses announced so far, as their JSON.
  std::vector<ordered_json> statuses() {
    std::vector<ordered_json> out;
    const auto events = shell_.events();
    for (std::size_t i = seen_; i < events.size(); ++i)
      if (events[i].event == "sales-agent:status") out.push_back(events[i].payload["status"]);
    return out;
  }
  // Later calls of statuses() see only the events from here on.
  void forget_events() { seen_ = shell_.events().size(); }
  bool last_status_is(const core::SalesAgentStatus& s) {
    auto all = statuses();
    return !all.empty() && all.back() == status_json(s);
  }
  std::size_t count_kind(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& s : statuses()) n += s["kind"] == kind;
    return n;
  }
  std::vector<std::uint32_t> launches() {
    std::vector<std::uint32_t> out;
    const fs::path log = code_ / "fake-agent-launches.log";
    if (!fs::exists(log)) return out;
    for (const auto& line : tovik::testing::lines_of(slurp(log)))
      out.push_back(nlohmann::json::parse(line)["pid"].get<std::uint32_t>());
    return out;
  }
  // Whether the process has gone (a zombie of ours counts as gone).
  static bool gone(std::uint32_t pid) {
    auto st = platform::process_stat(pid);
    return !st || st->state == 'Z';
  }
  static bool logged(const std::string& text) {
    log::flush();
    return slurp(log_file()).find(text) != std::string::npos;
  }
  std::shared_ptr<platform::Child> stored_child() { return run(state_->sales_agent_child.get()); }
  void set_restarts(std::vector<std::chrono::steady_clock::time_point> times) {
    run([](std::shared_ptr<state::AppState> state, auto times) -> rt::Task<void> {
      auto restarts = co_await state->sales_agent_restarts.write();
      *restarts = std::move(times);
    }(state_, std::move(times)));
  }
  core::SalesAgentStatus stored_status() { return run(state_->sales_agent_status.get()); }

  TempDir dir_;
  fs::path code_ = dir_.path() / "code";
  shell::HeadlessShell shell_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<SalesAgentSettings> settings_ = std::make_shared<SalesAgentSettings>();
  std::shared_ptr<shell::RecordingOpener> opener_ = std::make_shared<shell::RecordingOpener>();
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>(rt::RuntimeOptions{4, 8});
  std::size_t seen_ = 0;
};

TEST_F(SalesAgentHostTest, StartsToRunningAndAStartOfTheLiveChildChangesNothing) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(*started, core::SalesAgentStatus(ss::Starting{}));
  const core::SalesAgentStatus running = ss::Running{settings_->port};
  ASSERT_TRUE(eventually([&] { return last_status_is(running); }));
  EXPECT_EQ(statuses(), (std::vector{status_json(ss::Starting{}), status_json(running)}));
  // The info of the event: its address, the running version and the folders the start made.
  const auto info = shell_.events().back().payload;
  EXPECT_EQ(info["url"], fmt::format("http://127.0.0.1:{}/", settings_->port));
  EXPECT_EQ(info["runningVersion"], "1.4.2");
  const fs::path root = sales_agent_data_root();
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_TRUE(fs::is_directory(root / "materials"));
  EXPECT_TRUE(logged("spawning sales-agent backend"));

  const auto pid = stored_child()->id();
  EXPECT_EQ(launches(), std::vector<std::uint32_t>{pid});
  EXPECT_THAT(slurp(fs::path(std::getenv("XDG_DATA_HOME")) / "Tovik" / "child-pids.txt"),
              HasSubstr(std::to_string(pid)));

  // Another start finds the live child: the current status, no event, no child.
  started = start();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, running);
  EXPECT_EQ(statuses().size(), 2u);
  EXPECT_EQ(launches().size(), 1u);

  // The stop ends the child and announces stopped.
  stop();
  EXPECT_EQ(stored_child(), nullptr);
  EXPECT_TRUE(last_status_is(ss::Stopped{}));
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

TEST_F(SalesAgentHostTest, TwoStartsAtOnceSpawnOneChild) {
  std::vector<Result<core::SalesAgentStatus>> answers(2);
  std::thread a([&] { answers[0] = start(); });
  std::thread b([&] { answers[1] = start(); });
  a.join();
  b.join();
  for (const auto& answer : answers) ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(eventually([&] { return last_status_is(ss::Running{settings_->port}); }));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(count_kind("starting"), 1u);
  EXPECT_EQ(count_kind("running"), 1u);
}

TEST_F(SalesAgentHostTest, PortHolders) {
  const std::uint16_t port = settings_->port;
  const std::string first_message_tail =
      "). Sales Agent needs this fixed port so the WhatsApp plugin can find it. Stop that process and click "
      "Restart.";

  for (const char* host : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(fmt::format("an orphan this application recorded on {}: ended, and the start goes on", host));
    auto orphan = python_listener(port, false, host);
    children::record_child_pid(orphan.child.id());
    auto started = start();
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(*started, core::SalesAgentStatus(ss::Starting{}));
    EXPECT_TRUE(eventually([&] { return orphan.child.try_wait().value_or(std::nullopt).has_value(); }));
    EXPECT_TRUE(logged("sales-agent: reaping orphan child holding fixed port"));
    EXPECT_TRUE(eventually([&] { return last_status_is(ss::Running{port}); }));
    stop();
  }
  for (const char* host : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(fmt::format("a Python listener on {} nobody recorded: the first message, left running", host));
    auto foreign = python_listener(port, false, host);
    const auto name = platform::process_image_name(foreign.child.id()).value_or("?");
    auto started = start();
    ASSERT_TRUE(started);
    const core::SalesAgentStatus crashed = ss::Crashed{
        fmt::format("Port {} is already in use by {} (pid {}", port, name, foreign.child.id()) + first_message_tail};
    EXPECT_EQ(*started, crashed);
    EXPECT_TRUE(last_status_is(crashed));
    EXPECT_EQ(foreign.child.try_wait().value_or(std::nullopt), std::nullopt);
    (void)foreign.child.kill();
    (void)foreign.child.wait();
  }
  {
    SCOPED_TRACE("a listener that is not Python (this test program): the first message, left running");
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // the probes of the first case linger
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    children::record_child_pid(platform::current_process_id());
    auto started = start();
    ASSERT_TRUE(started);
    EXPECT_EQ(*started,
              core::SalesAgentStatus(ss::Crashed{fmt::format("Port {} is already in use by tovik_unit_tests (pid {}",
                                                             port, platform::current_process_id()) +
                                                 first_message_tail}));
  }
  {
    SCOPED_TRACE("an orphan ended while another process keeps the port");
    settings_->orphan_release_limit = 300ms;
    auto orphan = python_listener(port, true);
    children::record_child_pid(orphan.child.id());
    auto started = start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(std::holds_alternative<ss::Crashed>(*started));
    EXPECT_THAT(std::get<ss::Crashed>(*started).message,
                ::testing::MatchesRegex(fmt::format(
                    "Killed orphan python[0-9.]* \\(pid {}\\) but port {} is still held\\. Click Restart to retry\\.",
                    orphan.child.id(), port)));
    ::kill(static_cast<pid_t>(orphan.grandchild), SIGKILL);
  }
  // Only the starts after an orphan was ended spawned a child.
  EXPECT_EQ(launches().size(), 2u);
}

TEST_F(SalesAgentHostTest, HealthProbeOutcomes) {
  struct Case {
    const char* mode;
    bool healthy;
    std::string message_start;
  };
  const Case cases[] = {
      {"404", true, ""},
      {"500", false, "/api/health returned HTTP 500 Internal Server Error"},
      {"silent", false, "connect failed: "},
  };
  // The probe gives up only once Python has started and answered (or not), however slowly.
  settings_->probe_limit = 5s;
  // The restart after a failed probe stays pending until the stop below cancels it.
  settings_->restart_pause = 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::resize_file(log_file(), 0);
    fs::remove(code_ / "fake-agent-launches.log");
    forget_events();
    mode(c.mode);
    ASSERT_TRUE(start());
    if (c.healthy) {
      EXPECT_TRUE(eventually([&] { return last_status_is(ss::Running{settings_->port}); }));
      EXPECT_FALSE(logged("health probe failed"));
    } else {
      ASSERT_TRUE(eventually([&] { return count_kind("crashed") == 1; }));
      const auto crashed = statuses().back();
      EXPECT_THAT(crashed["message"].get<std::string>(), StartsWith(c.message_start));
      EXPECT_TRUE(logged("sales-agent health probe failed"));
      // The child is gone from its slot and from the system; one restart is pending (it is booked by a task of
      // its own, which may run after the status is out).
      EXPECT_EQ(stored_child(), nullptr);
      EXPECT_TRUE(eventually([&] { return gone(launches().at(0)); }));
      EXPECT_TRUE(eventually([&] { return run(state_->sales_agent_restarts.get()).size() == 1u; }));
    }
    stop();
    EXPECT_EQ(launches().size(), 1u);
    set_restarts({});
  }
}

TEST_F(SalesAgentHostTest, AnExitIsCrashedAndRestartedWithItsCode) {
  struct Case {
    const char* label;
    std::function<void(std::uint32_t pid)> end;
    std::string message;
  };
  const Case cases[] = {
      {"exit 1",
       [&](std::uint32_t) {
         auto client = net::LoopbackClient::create(5s);
         ASSERT_TRUE(client);
         (void)client->get(fmt::format("http://127.0.0.1:{}/fake/exit/1", settings_->port));
       },
       "sales-agent exited (code=Some(1))"},
      {"a signal", [](std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); },
       "sales-agent exited (code=None)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::resize_file(log_file(), 0);
    forget_events();
    ASSERT_TRUE(start());
    const core::SalesAgentStatus running = ss::Running{settings_->port};
    ASSERT_TRUE(eventually([&] { return last_status_is(running); }));
    const auto first = stored_child()->id();
    c.end(first);
    // Crashed with the code, then the restart's starting and running with a new child.
    ASSERT_TRUE(eventually([&] { return count_kind("running") == 2; }));
    EXPECT_EQ(statuses(),
              (std::vector{status_json(ss::Starting{}), status_json(running), status_json(ss::Crashed{c.message}),
                           status_json(ss::Starting{}), status_json(running)}));
    EXPECT_TRUE(logged(c.message));
    EXPECT_NE(stored_child()->id(), first);
    stop();
    set_restarts({});
  }
}

TEST_F(SalesAgentHostTest, TheRestartBudgetRunsOutAndTheRestartCommandRefillsIt) {
  mode("health-then-exit 3");
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return logged("sales-agent: 3 restarts in 60s \u2014 giving up"); }));
  // Four lives: the start and three restarts, each starting, running and crashed.
  EXPECT_EQ(launches().size(), 4u);
  EXPECT_EQ(count_kind("running"), 4u);
  EXPECT_EQ(count_kind("crashed"), 4u);
  EXPECT_EQ(stored_status(), core::SalesAgentStatus(ss::Crashed{"sales-agent exited (code=Some(3))"}));
  EXPECT_EQ(stored_child(), nullptr);
  EXPECT_EQ(run(state_->sales_agent_restarts.get()).size(), 3u);

  // The user's restart empties the history, so the crashes after it are restarted again.
  fs::resize_file(log_file(), 0);
  auto answer = tovik::testing::page_call(shell_, "sales_agent_restart");
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(eventually([&] { return logged("giving up"); }));
  EXPECT_EQ(launches().size(), 8u);
}

TEST_F(SalesAgentHostTest, AStopWinsOverTheProbeAndThePendingRestart) {
  {
    SCOPED_TRACE("a stop while the probe waits");
    mode("late");
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return launches().size() == 1; }));
    stop();
    ASSERT_TRUE(eventually([&] { return logged("sales-agent health probe ended"); }));
    EXPECT_EQ(stored_status(), core::SalesAgentStatus(ss::Stopped{}));
    EXPECT_EQ(count_kind("crashed"), 0u);
    EXPECT_EQ(stored_child(), nullptr);
    EXPECT_TRUE(eventually([&] { return gone(launches().at(0)); }));
  }
  {
    SCOPED_TRACE("a stop during the restart's pause");
    fs::remove(code_ / "fake-agent-launches.log");
    settings_->restart_pause = 1s;
    mode("health-then-exit 1");
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return count_kind("crashed") == 1; }));
    stop();
    ASSERT_TRUE(eventually([&] { return logged("sales-agent auto-restart cancelled"); }));
    EXPECT_EQ(stored_status(), core::SalesAgentStatus(ss::Stopped{}));
    EXPECT_EQ(stored_child(), nullptr);
    EXPECT_EQ(launches().size(), 1u);
  }
}

TEST_F(SalesAgentHostTest, TheGateRequiringAnUpdateSpawnsNothing) {
  const ss::UpdateRequired required{"1.0.0", "1.2.0", std::nullopt};
  shell_.managed().manage(std::make_shared<SalesAgentUpdateGate>(
      SalesAgentUpdateGate{[required](shell::Shell&, std::shared_ptr<state::AppState>,
                                      std::string agent_id) -> rt::Task<std::optional<ss::UpdateRequired>> {
        EXPECT_EQ(agent_id, "sales-agent");
        co_return required;
      }}));
  auto started = start();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, core::SalesAgentStatus(required));
  EXPECT_EQ(statuses(), (std::vector{status_json(ss::Starting{}), status_json(required)}));
  EXPECT_EQ(shell_.events().back().payload["error"],
            "Sales Agent v1.0.0 is below minimum supported v1.2.0. Update required.");
  EXPECT_EQ(stored_child(), nullptr);
  EXPECT_TRUE(launches().empty());
  const fs::path root = sales_agent_data_root();
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_TRUE(fs::is_directory(root / "materials"));
}

TEST_F(SalesAgentHostTest, FailuresBeforeTheChild) {
  {
    SCOPED_TRACE("a spawn that fails: crashed with its error, which the start answers");
    // An interpreter that passes the check and then cannot be run: it takes its own execute permission.
    fs::remove(code_ / ".venv");
    const fs::path python = code_ / ".venv" / "bin" / "python";
    fs::create_directories(python.parent_path());
    std::ofstream(python) << "#!/bin/sh\nchmod -x \"$0\"\nexit 0\n";
    fs::permissions(python, fs::perms::owner_all);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().text(), StartsWith("spawn sales-agent: failed to spawn sales-agent backend ("));
    EXPECT_EQ(stored_status(), core::SalesAgentStatus(ss::Crashed{started.error().text()}));
    EXPECT_TRUE(last_status_is(ss::Crashed{started.error().text()}));
    EXPECT_EQ(stored_child(), nullptr);
    EXPECT_EQ(run(state_->sales_agent_version.get()), std::optional<std::string>("1.4.2"));
  }
  {
    SCOPED_TRACE("no interpreter: crashed with the locate message");
    fs::remove_all(code_ / ".venv");
    auto started = start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(std::holds_alternative<ss::Crashed>(*started));
    EXPECT_THAT(std::get<ss::Crashed>(*started).message, StartsWith("locate sales-agent: sales-agent venv not found"));
  }
  {
    SCOPED_TRACE("a file where the data folder goes: the error, and no event");
    const fs::path root = sales_agent_data_root();
    fs::remove_all(root);
    fs::create_directories(root.parent_path());
    std::ofstream(root) << "in the way";
    const auto before = shell_.events().size();
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().text(), StartsWith("create sales-agent data dir: "));
    EXPECT_EQ(shell_.events().size(), before);
    fs::remove(root);
  }
}

// The running version comes from the code folder's manifest as the agent packages read it: a manifest they refuse
// sets none, though a plain JSON reading would find a version in it.
TEST_F(SalesAgentHostTest, TheRunningVersionIsReadAsThePackagesReadTheirManifest) {
  struct Row {
    const char* name;
    std::optional<std::string> manifest;  // none: no manifest.json
    std::optional<std::string> version;
  };
  const Row rows[] = {
      {"a package manifest", R"({"agentId":"sales-agent","version":"2.1.0"})", "2.1.0"},
      {"no agentId", R"({"id":"sales-agent","version":"2.1.0"})", std::nullopt},
      {"a key given twice", R"({"agentId":"sales-agent","version":"2.1.0","version":"2.1.0"})", std::nullopt},
      {"a record of the wrong type", R"({"agentId":"sales-agent","version":"2.1.0","launch":7})", std::nullopt},
      {"no manifest", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.manifest) std::ofstream(code_ / "manifest.json", std::ios::trunc) << *r.manifest;
    else fs::remove(code_ / "manifest.json");
    // An interpreter that passes the check and then cannot be run: the version is recorded before the spawn fails.
    fs::remove_all(code_ / ".venv");
    const fs::path python = code_ / ".venv" / "bin" / "python";
    fs::create_directories(python.parent_path());
    std::ofstream(python) << "#!/bin/sh\nchmod -x \"$0\"\nexit 0\n";
    fs::permissions(python, fs::perms::owner_all);
    run([](std::shared_ptr<state::AppState> state) -> rt::Task<void> {
      co_await state->sales_agent_version.set(std::string("stale"));
    }(state_));
    EXPECT_FALSE(start());
    EXPECT_EQ(run(state_->sales_agent_version.get()), r.version);
  }
}

TEST_F(SalesAgentHostTest, PageCommands) {
  using tovik::testing::page_call;
  // Before any start: idle, with no address and no error.
  auto info = page_call(shell_, "sales_agent_get_info");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ((*info)["status"], ordered_json({{"kind", "idle"}}));
  EXPECT_EQ((*info)["port"], nullptr);
  EXPECT_EQ((*info)["url"], nullptr);
  EXPECT_EQ((*info)["error"], nullptr);

  // The start answers the info of the status stored when it returned.
  info = page_call(shell_, "sales_agent_start");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ((*info)["status"], ordered_json({{"kind", "starting"}}));
  EXPECT_EQ((*info)["runningVersion"], "1.4.2");
  ASSERT_TRUE(eventually([&] { return last_status_is(ss::Running{settings_->port}); }));
  info = page_call(shell_, "sales_agent_get_info");
  EXPECT_EQ((*info)["port"], settings_->port);

  // The restart stops the running child, empties the history and starts anew.
  const auto first = stored_child()->id();
  set_restarts({std::chrono::steady_clock::now()});
  info = page_call(shell_, "sales_agent_restart");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ((*info)["status"], ordered_json({{"kind", "starting"}}));
  EXPECT_TRUE(run(state_->sales_agent_restarts.get()).empty());
  EXPECT_NE(stored_child()->id(), first);
  EXPECT_TRUE(eventually([&] { return gone(first); }));
  stop();

  // A failed start answers its text only.
  fs::remove_all(code_ / ".venv");
  const fs::path python = code_ / ".venv" / "bin" / "python";
  fs::create_directories(python.parent_path());
  std::ofstream(python) << "#!/bin/sh\nchmod -x \"$0\"\nexit 0\n";
  fs::permissions(python, fs::perms::owner_all);
  info = page_call(shell_, "sales_agent_start");
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().text(), StartsWith("spawn sales-agent: "));

  // The data folder: created when missing, and shown.
  const fs::path root = sales_agent_data_root();
  fs::remove_all(root);
  auto opened = page_call(shell_, "sales_agent_open_data_dir");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, ordered_json(nullptr));
  EXPECT_TRUE(fs::is_directory(root));
  ASSERT_EQ(opener_->calls().size(), 1u);
  EXPECT_THAT(opener_->calls()[0], HasSubstr(root.string()));

  // The opener's failure, and a file in the folder's way.
  opener_->fail_with("no file browser");
  opened = page_call(shell_, "sales_agent_open_data_dir");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "open data dir: no file browser");
  fs::remove_all(root);
  std::ofstream(root) << "in the way";
  opened = page_call(shell_, "sales_agent_open_data_dir");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().text(), StartsWith("create data dir: "));
  fs::remove(root);
}

}  // namespace
}  // namespace tovik::sales_agent
