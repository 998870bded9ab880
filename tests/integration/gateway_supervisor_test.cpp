// The gateway's supervision against a stand-in gateway (a Python program speaking the same HTTP routes), on
// ephemeral loopback ports, with the intervals shortened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/json_value.h"
#include "gateway/status.h"
#include "gateway/supervisor.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/quick_gateway.h"

namespace tovik::gateway {
namespace {

namespace fs = std::filesystem;
namespace gs = core::gateway_status;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using tovik::testing::slurp;
using tovik::testing::TempDir;

using tovik::testing::eventually;
using tovik::testing::free_port;
using tovik::testing::process_alive;

// Calls the supervisor's coroutines directly, with no dispatcher. ensure() answers with the
// immediate result, while the monitor it leaves behind reports later changes, so tests check the
// return value at once and poll the events for the rest.
class GatewaySupervisorTest : public ::testing::Test {
 protected:
  // Home, data and runtime folders of the test's own, so that the child registry, the caches and the child log
  // stay inside it. Each test runs in a process of its own, before any thread is started.
  static void SetUpTestSuite() { tovik::testing::use_sandbox_home(); }

  void SetUp() override {
    core_ = dir_.path() / "core";
    tovik::testing::make_fake_core(core_, /*with_adapter=*/false);
    state_ = std::make_shared<state::AppState>(dir_.path(), core_, dir_.path() / "sales", dir_.path() / "db",
                                               "test-key-0123", std::nullopt);
    tovik::testing::use_quick_gateway(settings_);
    // Shorter than the 0.7 s delay used by the late start test, so that start passes the point of
    // the notice and must still end as running.
    settings_.slow_start_notice = 500ms;
  }

  // The order matters: the stop runs on the runtime, so the runtime must still exist. It is then
  // ended while shell_ and state_ are alive, because its tasks use both.
  void TearDown() override {
    run(stop_gateway_child(shell_, *state_));
    runtime_.reset();
  }

  // Replaces the whole file, so options from an earlier call do not carry over. The stream is a
  // temporary that closes at the end of the statement, which puts the content on disk before the
  // next start.
  void control(const nlohmann::json& j) { std::ofstream(core_ / "fake_gateway.json") << j.dump(); }

  template <typename T>
  T run(rt::Task<T> task) {
    return test::block_on(runtime_->executor(), std::move(task));
  }

  // Uses settings_ as they are at the moment of the call, so a test changes the port or a limit
  // first.
  Result<core::GatewayStatus> ensure() { return run(ensure_gateway(shell_, state_, settings_)); }

  std::vector<nlohmann::ordered_json> statuses() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : shell_.events())
      if (e.event == "gateway:status") out.push_back(e.payload);
    return out;
  }
  static nlohmann::ordered_json js(const core::GatewayStatus& s) { return json::to_json(s); }
  bool last_status_is(const core::GatewayStatus& s) {
    auto all = statuses();
    return !all.empty() && all.back() == js(s);
  }

  // The status kept in the state, as opposed to the emitted ones. Tests compare both, since the
  // page may ask for the one or listen for the other.
  core::GatewayStatus stored_status() { return run(state_->gateway_status.get()); }
  std::shared_ptr<platform::Child> stored_child() { return run(state_->gateway_child.get()); }
  std::vector<std::string> launches() { return tovik::testing::lines_of(slurp(core_ / "launches.log")); }

  TempDir dir_;
  fs::path core_;
  shell::HeadlessShell shell_;
  std::shared_ptr<state::AppState> state_;
  GatewaySettings settings_;
  // Held by a unique pointer so that TearDown can end it ahead of the other members.
  std::unique_ptr<rt::Runtime> runtime_ = std::make_unique<rt::Runtime>(rt::RuntimeOptions{4, 8});
};

TEST_F(GatewaySupervisorTest, StartsThenRunsAndALiveGatewayIsOnlyReported) {
  auto started = ensure();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(*started, core::GatewayStatus{gs::Starting{}});
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{settings_.port}); }));
  // Exactly two events: the monitor reports running once and does not repeat it on later probes.
  EXPECT_EQ(statuses(), (std::vector{js(gs::Starting{}), js(gs::Running{settings_.port})}));

  // The probe reached the readiness route with the key.
  EXPECT_THAT(slurp(core_ / "requests.log"), HasSubstr("/api/jobs?include_disabled=true ok"));
  // Launched as the gateway, in the core folder, with the port, key and language.
  auto launch = nlohmann::json::parse(slurp(core_ / "launch.json"));
  // With this argument the new gateway replaces one that already serves the port, which the
  // sibling test depends on.
  EXPECT_EQ(launch["argv"].back(), "--replace");
  EXPECT_EQ(fs::path(launch["cwd"].get<std::string>()), core_);
  EXPECT_EQ(launch["env"]["API_SERVER_PORT"], std::to_string(settings_.port));
  EXPECT_EQ(launch["env"]["API_SERVER_KEY"], "test-key-0123");
  EXPECT_EQ(launch["env"]["VANTOR_TOVIK_LANGUAGE"], "en");
  EXPECT_THAT(launch["env"]["VANTOR_TOVIK_LANGUAGE_FILE"].get<std::string>(), HasSubstr("vantor-tovik-language.txt"));
  // Its output goes to its log, and the registry holds it.
  const auto pid = stored_child()->id();
  // A path cannot be built from a null pointer, so both variables must already be set in the
  // environment here.
  EXPECT_THAT(slurp(fs::path(std::getenv("VANTOR_TOVIK_LOG_DIR")) / "gateway.log"), HasSubstr("gateway spawn"));
  EXPECT_THAT(slurp(fs::path(std::getenv("XDG_DATA_HOME")) / "Tovik" / "child-pids.txt"),
              HasSubstr(std::to_string(pid)));

  // A second start finds the live child: its status, no probe, no spawn, no event.
  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, core::GatewayStatus{gs::Running{settings_.port}});
  EXPECT_EQ(statuses().size(), 2u);
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(GatewaySupervisorTest, LateStartAndAWrongKeyStillCountAsRunning) {
  // The first case answers after 0.7 s, beyond the 500 ms notice. The second answers 401: a
  // refused key still proves that a gateway is listening, so it counts as ready.
  for (const auto& c : {nlohmann::json{{"delay", 0.7}}, nlohmann::json{{"status", 401}}}) {
    SCOPED_TRACE(c.dump());
    control(c);
    ASSERT_TRUE(ensure());
    ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{settings_.port}); }));
    // Without the stop, the next round's start would find the live child and only report it, and
    // the second case would go untested.
    run(stop_gateway_child(shell_, *state_));
    EXPECT_TRUE(last_status_is(gs::Idle{}));
  }
}

TEST_F(GatewaySupervisorTest, NeverReadyIsKilledAtTheHardCap) {
  // The process stays alive but does not open its port, so neither an answer nor an exit can end
  // the wait, only the cap.
  control({{"no_bind", true}});
  settings_.hard_cap = 1500ms;
  ASSERT_TRUE(ensure());
  // Read while the child is still stored; the monitor clears the slot when it gives up.
  const auto pid = stored_child()->id();
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  const auto last = statuses().back();
  EXPECT_EQ(last["kind"], "error");
  // The cap is given in whole seconds, rounded down: 1500 ms appears as "1s". After that comes the
  // reason the last probe failed.
  EXPECT_THAT(last["message"].get<std::string>(),
              StartsWith("gateway did not become ready within 1s: connect failed: "));
  // The stored status carries the same text as the event, so a page that asks later sees the same
  // reason.
  EXPECT_EQ(stored_status(), core::GatewayStatus(gs::Error{last["message"].get<std::string>()}));
  EXPECT_EQ(stored_child(), nullptr);
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(GatewaySupervisorTest, DeathBeforeAnsweringIsAnError) {
  control({{"die_after", 0.3}, {"exit_code", 3}});
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  const auto last = statuses().back();
  EXPECT_EQ(last["kind"], "error");
  // The exit is noticed by itself, without waiting for the cap, and the message holds both the
  // exit code set above and the last probe's failure.
  EXPECT_THAT(last["message"].get<std::string>(),
              StartsWith("gateway process exited during startup (exit code: 3); last probe: connect failed: "));
  EXPECT_EQ(stored_child(), nullptr);
}

TEST_F(GatewaySupervisorTest, DeathBeforeAnsweringNamesTheLastLineOfItsOwnErrorOutput) {
  // An earlier start's output in the same log is not this start's.
  control({{"die_after", 0.1}, {"exit_code", 3}});
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  // This death writes nothing to the error output, so the message must leave that part out.
  EXPECT_THAT(statuses().back()["message"].get<std::string>(), Not(HasSubstr("last error output")));

  // The gateway's own module is missing: Python says so on its error output, and the failure says it too.
  fs::remove_all(core_ / "vantor_cli");
  ASSERT_TRUE(ensure());
  // Events add up over the test: starting and error from the first start, then the same pair from
  // this one.
  ASSERT_TRUE(eventually([&] { return statuses().size() == 4; }));
  const auto message = statuses().back()["message"].get<std::string>();
  EXPECT_THAT(message, StartsWith("gateway process exited during startup (exit code: 1); last probe: "));
  // The closing parenthesis is optional because Python may print the missing module either as a
  // plain error line or inside a longer message in parentheses. MatchesRegex has to match the
  // whole text, hence the leading wildcard.
  EXPECT_THAT(message, MatchesRegex(".*\\. Its last error output: .*No module named 'vantor_cli'\\)?"));
}

TEST_F(GatewaySupervisorTest, DeathWhileRunningGoesIdleAndNothingRestarts) {
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{settings_.port}); }));
  const auto pid = stored_child()->id();
  // Killed from outside, not through stop_gateway_child, so only the monitor can notice it.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Idle{}); }));
  EXPECT_EQ(stored_child(), nullptr);
  // Starting, running, idle: a death after the gateway has answered is reported as idle, not as an
  // error, and no new starting follows.
  EXPECT_EQ(statuses().size(), 3u);
  EXPECT_EQ(launches().size(), 1u);
  // A later start spawns a new one.
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{settings_.port}); }));
  EXPECT_EQ(launches().size(), 2u);
}

TEST_F(GatewaySupervisorTest, ForeignHolderIsAConflictWithItsPidAndName) {
  // On the IPv4 loopback address, or dual-stack on "::" (which holds 127.0.0.1:port as well).
  std::vector<nlohmann::ordered_json> reported;
  for (const char* host : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(host);
    platform::Command cmd(tovik::testing::python());
    cmd.arg((tovik::testing::fixtures_dir() / "health_server.py").string()).args({"not-a-gateway", "200", "0", host});
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    auto holder = platform::spawn(std::move(cmd));
    ASSERT_TRUE(holder);
    auto out = holder->take_stdout();
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(tovik::testing::read_line(out.get()).c_str(), "port %u", &port), 1);
    // Aims the next start at the port the foreign program has just reported.
    settings_.port = static_cast<std::uint16_t>(port);

    auto got = ensure();
    ASSERT_TRUE(got);
    const auto name = platform::process_image_name(holder->id()).value_or("unknown");
    const core::GatewayStatus want = gs::Conflict{holder->id(), name, settings_.port};
    EXPECT_EQ(*got, want);
    reported.push_back(js(want));
    // The conflict is the only event of its round. The holder is detected before the start is
    // announced, so no starting comes first.
    EXPECT_EQ(statuses(), reported);
    EXPECT_EQ(stored_child(), nullptr);
    EXPECT_FALSE(fs::exists(core_ / "launches.log"));
  }
}

TEST_F(GatewaySupervisorTest, SiblingGatewayIsTakenOver) {
  platform::Command cmd(core_ / ".venv" / "bin" / "python");
  cmd.args({"-m", "vantor_cli.main", "gateway", "run"}).current_dir(core_);
  // The same port as the settings, so the start below finds this gateway in its place.
  cmd.env("API_SERVER_PORT", std::to_string(settings_.port)).env("PYTHONPATH", core_.string()).kill_on_drop();
  auto sibling = platform::spawn(std::move(cmd));
  ASSERT_TRUE(sibling);
  const auto pidfile = core_ / fmt::format("fake-gateway-{}.pid", settings_.port);
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && !slurp(pidfile).empty(); }));

  ASSERT_TRUE(ensure());
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{settings_.port}); }));
  // Starting comes first, not a conflict: a holder that proves to be a gateway does not block the
  // start.
  EXPECT_EQ(statuses().front(), js(gs::Starting{}));
  auto ended = sibling->wait();
  ASSERT_TRUE(ended);
  // Polled, since the new gateway writes its own pid in its own time. The comparison shows that
  // the port's owner is the child the supervisor stored, not the sibling.
  ASSERT_TRUE(eventually([&] { return slurp(pidfile) == std::to_string(stored_child()->id()); }));
}

// The state and settings are taken by value and live in the coroutine's frame. The shell, out and
// done are plain pointers, so what they point to must outlive the coroutine.
rt::Task<void> start_into(shell::Shell* shell, std::shared_ptr<state::AppState> state, GatewaySettings settings,
                          Result<core::GatewayStatus>* out, std::atomic<int>* done) {
  *out = co_await ensure_gateway(*shell, std::move(state), settings);
  // Counted only after the result is stored, so a thread that sees the full count can read both
  // results.
  ++*done;
}

TEST_F(GatewaySupervisorTest, ConcurrentStartsSpawnOneChild) {
  // Placeholder values, overwritten by the two coroutines and not read until both have finished.
  Result<core::GatewayStatus> a = core::GatewayStatus{}, b = core::GatewayStatus{};
  std::atomic<int> done = 0;
  rt::spawn(runtime_->executor(), start_into(&shell_, state_, settings_, &a, &done));
  rt::spawn(runtime_->executor(), start_into(&shell_, state_, settings_, &b, &done));
  // Both starts must be over before the results are read, as the coroutines write into this
  // function's locals.
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  ASSERT_TRUE(a && b);
  // One of them spawned and answers starting; the other found that child.
  EXPECT_TRUE(*a == core::GatewayStatus{gs::Starting{}} || *b == core::GatewayStatus{gs::Starting{}});
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{settings_.port}); }));
  // The two starts may overlap in any order, yet only one launch may happen.
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(statuses().front(), js(gs::Starting{}));
}

TEST_F(GatewaySupervisorTest, AnOldMonitorLeavesANewerGatewayAlone) {
  control({{"no_bind", true}});
  // Only this copy gets the short cap, so the two monitors end their waits at different times.
  auto first = settings_;
  first.hard_cap = 1s;
  ASSERT_TRUE(run(ensure_gateway(shell_, state_, first)));
  run(stop_gateway_child(shell_, *state_));
  // The newer gateway never answers either, but has a long limit of its own.
  ASSERT_TRUE(ensure());
  // Kept as a pointer so that the later check compares the very same child object, not just a
  // similar status.
  auto newer = stored_child();
  ASSERT_NE(newer, nullptr);
  std::this_thread::sleep_for(1500ms);  // past the first monitor's limit
  // The first monitor's cap of 1 s has passed after 1.5 s. Had it acted on whatever child is
  // stored, the newer one would now be killed and an error emitted.
  EXPECT_EQ(stored_child(), newer);
  EXPECT_TRUE(process_alive(newer->id()));
  EXPECT_EQ(stored_status(), core::GatewayStatus{gs::Starting{}});
  EXPECT_EQ(statuses().back(), js(gs::Starting{}));
}

TEST_F(GatewaySupervisorTest, StopDuringStartAndWithoutChild) {
  control({{"no_bind", true}});
  ASSERT_TRUE(ensure());
  const auto pid = stored_child()->id();
  // Stops while the monitor is still probing. The child is dead when the call returns, so no
  // polling is needed before the checks.
  run(stop_gateway_child(shell_, *state_));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(stored_child(), nullptr);
  EXPECT_EQ(stored_status(), core::GatewayStatus{gs::Idle{}});
  // Without a child: idle again, one event each time.
  run(stop_gateway_child(shell_, *state_));
  // The stop of an unfinished start gives idle, not an error, although the child died before it
  // ever answered.
  EXPECT_EQ(statuses(), (std::vector{js(gs::Starting{}), js(gs::Idle{}), js(gs::Idle{})}));
  // The monitor of the stopped start writes nothing more.
  std::this_thread::sleep_for(300ms);
  // Still three after a pause: the monitor of the stopped start must not take the stop for a death
  // during startup.
  EXPECT_EQ(statuses().size(), 3u);
}

TEST_F(GatewaySupervisorTest, FailedStartLeavesOneErrorStatus) {
  // The whole core folder goes, so the start fails while locating it and there is no child to
  // monitor.
  fs::remove_all(core_);
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "locate vantor-core: agent core folder not found at " + core_.string() +
                                    " (set VANTOR_CORE_DIR to the agent core's folder)");
  const core::GatewayStatus err = gs::Error{got.error().text()};
  // Starting is emitted before the folder is looked up, so even this early failure shows the page
  // a pair of events.
  EXPECT_EQ(statuses(), (std::vector{js(gs::Starting{}), js(err)}));
  EXPECT_EQ(stored_status(), err);
  // The autostart reports the same failure without a second event.
  run(gateway_autostart(shell_, state_, settings_));
  EXPECT_EQ(statuses(), (std::vector{js(gs::Starting{}), js(err), js(gs::Starting{}), js(err)}));
}

}  // namespace
}  // namespace tovik::gateway
