// The chat commands through the dispatcher against the fake adapter (tests/fixtures/fake_acp_core): a real Python
// child that follows a scenario and records every line it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "acp/client_slot.h"
#include "acp/requests.h"
#include "acp/start.h"
#include "app/commands.h"
#include "app/window_events.h"
#include "auth/session_starts.h"
#include "core/url.h"
#include "core/version.h"
#include "desktop/tray_menu.h"
#include "gateway/stop_all.h"
#include "platform/process.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/fake_acp_core.h"
#include "support/fake_gateway_core.h"
#include "support/page_call.h"

namespace tovik::acp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

using test::FakeCore;
using test::kPatience;
using test::WaitingShell;

using Answer = std::future<Result<ordered_json>>;

class AcpCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::ignore_sigpipe(); }

  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{4, 4});
  std::unique_ptr<FakeCore> core;
  WaitingShell shell;
  std::shared_ptr<state::AppState> state;

  void SetUp() override {
    shell.add_window("main", true);
    shell.set_dispatcher(app::invoke_handler);
    shell.managed().manage(runtime);
  }
  void TearDown() override {
    if (state) (void)call("acp_stop");
    if (core) core->release();
    runtime->shutdown();
  }

  void use(const Json& scenario, fs::path project_root = "/work/project", AcpStartOptions options = {}) {
    if (state) {
      // Again in one test (the shell keeps the first state it was given): the same core folder with the next
      // scenario, a fresh record and the new options.
      core->write_scenario(scenario);
      fs::remove(core->dir() / "record.jsonl");
      *shell.managed().get<AcpStartOptions>() = options;
      return;
    }
    core = std::make_unique<FakeCore>(scenario);
    state = std::make_shared<state::AppState>(project_root, core->dir(), "/sales", "/sales/db", "key", std::nullopt);
    shell.managed().manage(state);
    shell.managed().manage(std::make_shared<AcpStartOptions>(options));
  }

  Answer dispatch(const std::string& command, ordered_json args = ordered_json::object()) {
    return tovik::testing::page_call_async(shell, command, std::move(args));
  }
  Result<ordered_json> wait(Answer& answer) {
    if (answer.wait_for(kPatience) != std::future_status::ready) return fail("no answer");
    return answer.get();
  }
  Result<ordered_json> call(const std::string& command, ordered_json args = ordered_json::object()) {
    auto answer = dispatch(command, std::move(args));
    return wait(answer);
  }
  std::string text_of(const Result<ordered_json>& r) { return r ? r->dump() : "error: " + r.error().text(); }
};

const Json kReadyInit = {{"agentInfo", {{"name", "fake-agent"}, {"version", "0.1"}}}};
constexpr const char* kReady = R"({"kind":"ready","agentName":"fake-agent","agentVersion":"0.1"})";
constexpr const char* kStarting = R"({"kind":"starting"})";
constexpr const char* kIdle = R"({"kind":"idle"})";

// A session update event (a wait's condition reads the events it is given: the shell's lock is held).
bool is_update(const shell::EmittedEvent& e) { return e.event == "acp:session-update"; }

// An adapter that announces itself, then holds its answer to "initialize" until the test releases it.
Json held_handshake() {
  return {{"steps", Json::array({{{"read", 1}},
                                 {{"notify", "ping"}, {"params", Json::object()}},
                                 {{"await_file", "go"}},
                                 {{"reply", 0}, {"result", kReadyInit}}})}};
}

TEST_F(AcpCommandsTest, StartTwiceSpawnsOnceAndAnswersTheSameRecord) {
  use(Json::object());
  EXPECT_EQ(text_of(call("acp_start")), kReady);
  EXPECT_EQ(text_of(call("acp_start")), kReady);
  EXPECT_EQ(shell.status_texts(), (std::vector<std::string>{kStarting, kReady}));
  EXPECT_EQ(core->starts(), 1);
  EXPECT_THAT(core->input_lines(),
              ::testing::ElementsAre(
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
                  R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
                  R"("clientInfo":{"name":"vantor-tovik","version":")" +
                  std::string(core::kAppVersion) + R"("}}})"));
}

TEST_F(AcpCommandsTest, StartWhileStartingSpawnsASecondAdapterAndOneClientStays) {
  use(held_handshake());
  auto first = dispatch("acp_start");
  ASSERT_TRUE(shell.wait_for([](const auto& evs) { return std::ranges::count_if(evs, is_update) == 1; }));
  auto second = dispatch("acp_start");
  ASSERT_TRUE(shell.wait_for([](const auto& evs) { return std::ranges::count_if(evs, is_update) == 2; }));
  core->release();
  EXPECT_EQ(text_of(wait(first)), kReady);
  EXPECT_EQ(text_of(wait(second)), kReady);
  EXPECT_EQ(core->starts(), 2);
  EXPECT_EQ(shell.status_texts(), (std::vector<std::string>{kStarting, kStarting, kReady, kReady}));
  // One client is installed: a request goes to one adapter only.
  EXPECT_TRUE(call("acp_session_status", {{"sessionId", "s"}}));
  int status_requests = 0;
  for (const auto& line : core->input_lines()) status_requests += line.find("_session/status") != std::string::npos;
  EXPECT_EQ(status_requests, 1);
}

// The pid of each adapter the core started, from its record.
std::vector<pid_t> adapter_pids(const FakeCore& core) {
  std::vector<pid_t> out;
  for (const auto& r : core.record())
    if (r.contains("pid")) out.push_back(r["pid"].get<pid_t>());
  return out;
}

// True once no process of the adapter's group is left (it led a group of its own).
bool gone(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    if (::kill(-pid, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(AcpCommandsTest, AStopEndsEveryStartInItsHandshake) {
  // An adapter that never answers "initialize", started by the page and by an automatic start (the start-up's or
  // the one after a sign-in, asked for before the stop). The handshake's own limit stays far beyond the patience:
  // only the stop can end the start in time. The stop does not wait for the start.
  AcpStartOptions options;
  options.client.terminate_after = 50ms;
  options.client.kill_after = 50ms;
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic start" : "the page's start");
    use({{"steps", Json::array({{{"read", 1}}, {{"notify", "ping"}, {"params", Json::object()}}})}, {"then", "hang"}},
        "/work/project", options);
    const auto events_before = shell.events().size();
    std::future<Result<ordered_json>> start;
    if (automatic) {
      const auto asked_at = acp_stops_so_far(*state);
      start = std::async(std::launch::async, [&, asked_at]() -> Result<ordered_json> {
        test::block_on(runtime->executor(), auth::acp_autostart(shell, state, auth::SessionOrigin::sign_in, asked_at));
        return ordered_json(nullptr);
      });
    } else {
      start = dispatch("acp_start");
    }
    ASSERT_TRUE(shell.wait_for([&](const auto& evs) {
      return std::ranges::count_if(evs.begin() + events_before, evs.end(), is_update) == 1;
    }));
    EXPECT_EQ(text_of(call("acp_stop")), "null");
    auto started = wait(start);
    if (!automatic) {
      EXPECT_EQ(text_of(started), "error: The agent was stopped before it was ready.");
    }
    std::vector<std::string> statuses;
    const auto all = shell.events();
    for (auto i = events_before; i < all.size(); ++i)
      if (all[i].event == "acp:status") statuses.push_back(all[i].payload.dump());
    EXPECT_EQ(statuses, (std::vector<std::string>{kStarting, kIdle}));
    EXPECT_EQ(text_of(call("acp_status")), kIdle);
    EXPECT_EQ(call("acp_new_session").error().text(), "ACP adapter not started \xE2\x80\x94 call acp_start first");
    for (pid_t pid : adapter_pids(*core)) EXPECT_TRUE(gone(pid)) << pid;
  }
}

// True once the standard input of the process holds a full pipe's worth of unread bytes (64 KiB).
bool pipe_fills(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    const int fd = ::open(fmt::format("/proc/{}/fd/0", pid).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int unread = 0;
    const bool read = fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0;
    if (fd >= 0) ::close(fd);
    if (read && unread >= 64 * 1024) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(AcpCommandsTest, NothingWaitsOnAnAdapterThatStopsReadingDuringALargePrompt) {
  // The adapter answers the handshake and a new session, then reads nothing more: a prompt of 1 MiB fills its
  // input and its write cannot finish. Stops do not wait for that write (its limit is far beyond the patience);
  // a request queued behind it fails once the write's own limit has passed.
  const Json scenario = {{"steps", Json::array({{{"read", 1}},
                                                {{"reply", 0}, {"result", kReadyInit}},
                                                {{"read", 1}},
                                                {{"reply", 1}, {"result", {{"sessionId", "s-1"}}}},
                                                {{"sleep", 3600}}})}};
  enum class Then { page_stop, stop_all, new_session };
  for (const Then then : {Then::page_stop, Then::stop_all, Then::new_session}) {
    SCOPED_TRACE(static_cast<int>(then));
    AcpStartOptions options;
    options.client.terminate_after = 50ms;
    options.client.kill_after = 50ms;
    options.client.write_timeout = then == Then::new_session ? 300ms : kPatience * 10;
    use(scenario, "/work/project", options);
    ASSERT_TRUE(call("acp_start"));
    ASSERT_EQ(text_of(call("acp_new_session")), R"("s-1")");
    auto prompt = dispatch("acp_prompt", {{"sessionId", "s-1"}, {"text", std::string(1 << 20, 'x')}});
    // The prompt's write is stuck once the adapter's input pipe is full.
    ASSERT_TRUE(pipe_fills(adapter_pids(*core).back()));
    switch (then) {
      case Then::page_stop:
        EXPECT_EQ(text_of(call("acp_stop")), "null");
        break;
      case Then::stop_all: {
        auto stopped = std::async(
            std::launch::async, [&] { test::block_on(runtime->executor(), gateway::stop_all_children(shell, state)); });
        EXPECT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
        break;
      }
      case Then::new_session: {
        // Asked while the prompt's write is stuck: it waits behind it, and when the prompt's write gives up with
        // part of its line out, nothing can follow it (the input is closed).
        auto session = dispatch("acp_new_session");
        EXPECT_EQ(text_of(wait(session)), "error: session/new: The agent stopped reading its input.");
        EXPECT_EQ(text_of(call("acp_stop")), "null");
        break;
      }
    }
    EXPECT_EQ(text_of(wait(prompt)), then == Then::new_session
                                         ? "error: session/prompt: The agent stopped reading its input."
                                         : "error: session/prompt: The agent was stopped.");
    EXPECT_EQ(shell.status_texts().back(), kIdle);
    for (pid_t pid : adapter_pids(*core)) EXPECT_TRUE(gone(pid)) << pid;
  }
}

TEST_F(AcpCommandsTest, APromptAnsweredJustBeforeTheAdapterExitsKeepsEveryUpdate) {
  // The turn's updates, its answer and the adapter's exit come one right after the other: the exit may be seen
  // before the last updates are read.
  constexpr int kUpdates = 400;
  const Json update = {
      {"sessionId", "s-1"},
      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "w"}}}}}};
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    use({{"steps",
          Json::array({{{"read", 1}},
                       {{"reply", 0}, {"result", kReadyInit}},
                       {{"read", 1}},
                       {{"notify", "session/update"}, {"params", update}, {"count", kUpdates}, {"numbered", true}},
                       {{"reply", 1}, {"result", {{"stopReason", "end_turn"}}}},
                       {{"exit", 0}}})}});
    const auto events_before = shell.events().size();
    ASSERT_TRUE(call("acp_start"));
    EXPECT_EQ(text_of(call("acp_prompt", {{"sessionId", "s-1"}, {"text", "go"}})), R"({"stopReason":"end_turn"})");
    ASSERT_TRUE(shell.wait_for([&](const auto& evs) {
      return !evs.empty() && evs.back().event == "acp:status" && evs.back().payload["kind"] == "error";
    }));
    // Every update, in order, before the status leaves ready.
    int seq = 0;
    const auto all = shell.events();
    for (auto i = events_before; i < all.size(); ++i) {
      const auto& e = all[i];
      if (e.event != "acp:session-update:s-1") continue;
      EXPECT_EQ(Json::parse(e.payload["rawJson"].get<std::string>())["seq"], seq) << i;
      ++seq;
    }
    EXPECT_EQ(seq, kUpdates);
    EXPECT_EQ(shell.status_texts().back(), R"({"kind":"error","message":"The agent exited (exit code 0)."})");
  }
}

TEST_F(AcpCommandsTest, AdapterDyingDuringTheHandshakeFailsTheStartAtOnceWithTheErrorStatus) {
  // The handshake's limits stay at their 180 s: only the adapter's end can answer the start within the patience.
  use({{"steps", Json::array({{{"read", 1}}, {{"exit", 3}}})}});
  auto r = call("acp_start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The agent exited (exit code 3).");
  // The status says the same, once.
  ASSERT_TRUE(shell.wait_for([](const auto& evs) {
    return std::ranges::count_if(evs, [](const auto& e) { return e.event == "acp:status"; }) == 2;
  }));
  EXPECT_EQ(shell.status_texts(),
            (std::vector<std::string>{kStarting, R"({"kind":"error","message":"The agent exited (exit code 3)."})"}));
  EXPECT_EQ(call("acp_new_session").error().text(), "ACP adapter not started \xE2\x80\x94 call acp_start first");
}

// The pids an adapter's scenario recorded under key ("pid" for the adapters, "holder" for what they started).
std::vector<pid_t> recorded(const FakeCore& core, const char* key) {
  std::vector<pid_t> out;
  for (const auto& r : core.record())
    if (r.contains(key)) out.push_back(r[key].get<pid_t>());
  return out;
}

// Short intervals for the end of an adapter, so that a test is not held by the real ones.
AcpStartOptions quick_end() {
  AcpStartOptions options;
  options.client.end_grace = 100ms;
  options.client.terminate_after = 100ms;
  options.client.kill_after = 100ms;
  return options;
}

TEST_F(AcpCommandsTest, AnExitWhileAProcessItStartedHoldsTheOutputFailsThePromptAndEndsTheGroup) {
  // The adapter starts a process that keeps its output open (one that ends on SIGTERM, one that ignores it), then
  // exits while a prompt waits. The prompt has no time limit: only the end can answer it.
  for (const bool stubborn : {false, true}) {
    SCOPED_TRACE(stubborn ? "the holder ignores SIGTERM" : "the holder ends on SIGTERM");
    use({{"steps", Json::array({{{"read", 1}},
                                {{"reply", 0}, {"result", kReadyInit}},
                                {{"read", 1}},
                                {{"spawn_holder", {{"ignore_sigterm", stubborn}}}},
                                {{"exit", 0}}})}},
        "/work/project", quick_end());
    ASSERT_EQ(text_of(call("acp_start")), kReady);
    const auto errors = [](const auto& evs) {
      return std::ranges::count_if(
          evs, [](const auto& e) { return e.event == "acp:status" && e.payload.value("kind", "") == "error"; });
    };
    const auto errors_before = errors(shell.events());
    EXPECT_EQ(text_of(call("acp_prompt", {{"sessionId", "s-1"}, {"text", "go"}})),
              "error: session/prompt: The agent exited (exit code 0).");
    // The status is written once the group is ended and reaped, after the waiting prompt has its answer.
    ASSERT_TRUE(shell.wait_for([&](const auto& evs) { return errors(evs) == errors_before + 1; }));
    EXPECT_EQ(shell.status_texts().back(), R"({"kind":"error","message":"The agent exited (exit code 0)."})");
    // Nothing of its process group is left, the process that held the output included.
    ASSERT_EQ(recorded(*core, "holder").size(), 1u);
    for (pid_t pid : recorded(*core, "pid")) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_EQ(call("acp_new_session").error().text(), "ACP adapter not started \xE2\x80\x94 call acp_start first");
  }
}

TEST_F(AcpCommandsTest, QuitEndsAnAgentThatDoesNotReadAndWhatItStarted) {
  // Both the agent and the process it started ignore SIGTERM; the agent reads nothing after its handshake.
  use({{"steps", Json::array({{{"read", 1}},
                              {{"reply", 0}, {"result", kReadyInit}},
                              {{"spawn_holder", {{"ignore_sigterm", true}}}},
                              {{"ignore_sigterm", true}},
                              {{"sleep", 3600}}})}},
      "/work/project", quick_end());
  ASSERT_EQ(text_of(call("acp_start")), kReady);
  // The adapter starts it after its handshake's answer, which may come after acp_start has answered.
  ASSERT_TRUE(tovik::testing::eventually([&] { return !recorded(*core, "holder").empty(); }));
  ASSERT_EQ(recorded(*core, "holder").size(), 1u);
  const pid_t group = recorded(*core, "pid").front();
  // The tray's quit: it returns at once, stops the children on the runtime, then asks the application to exit.
  desktop::quit_application(shell);
  ASSERT_TRUE(tovik::testing::eventually([&] { return shell.exit_code().has_value(); }));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_EQ(shell.status_texts().back(), kIdle);
  // The agent ran outside the job: only the quit could end it and its group.
  EXPECT_TRUE(gone(group));
}

TEST_F(AcpCommandsTest, TheSessionsClosingAsksThePageForOneMemoryRelease) {
  // Whichever way the installed agent ends, the page's stop or its own exit, its sessions close and the page drops
  // their logs: the web process is then asked once, after the delay, to give back what they held. The delay is the
  // shell's to keep, so that a shell that ends first takes it with it.
  AcpStartOptions options = quick_end();
  options.client.release_page_memory_after = 1500ms;
  for (const bool exits : {false, true}) {
    SCOPED_TRACE(exits ? "the agent exits" : "a stop");
    use({{"steps",
          Json::array({{{"read", 1}}, {{"reply", 0}, {"result", kReadyInit}}, {{"await_file", "go"}}, {{"exit", 0}}})}},
        "/work/project", options);
    const auto before = shell.page_memory_releases();
    ASSERT_EQ(text_of(call("acp_start")), kReady);
    EXPECT_EQ(shell.page_memory_release_due(), std::nullopt);
    if (exits) {
      core->release();
      ASSERT_TRUE(shell.wait_for([](const auto& evs) {
        return !evs.empty() && evs.back().event == "acp:status" && evs.back().payload["kind"] == "error";
      }));
    } else {
      ASSERT_EQ(text_of(call("acp_stop")), "null");
    }
    ASSERT_TRUE(tovik::testing::eventually([&] { return shell.page_memory_release_due().has_value(); }));
    EXPECT_EQ(shell.page_memory_release_due(), 1500ms);
    EXPECT_TRUE(shell.run_page_memory_release());
    EXPECT_EQ(shell.page_memory_releases(), before + 1);
  }
}

// True when the process has been reaped (not even a zombie is left of it).
bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST_F(AcpCommandsTest, AStopOrTheQuitDuringAFailedStartsCleanUpWaitsForIt) {
  // The start gives up on a handshake that never comes and ends its adapter, which reads to the end of its input,
  // then stays (it ends on SIGTERM only): the clean-up lasts terminate_after. A stop, or the quit, that comes meanwhile
  // answers only once that adapter is gone: after the quit the program exits, and nothing would end it any more.
  AcpStartOptions options;
  options.initialize_timeout = 50ms;
  options.client.terminate_after = 1s;
  options.client.kill_after = kPatience;
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "the quit" : "a stop");
    use({{"steps", Json::array({{{"read", 1}}, {{"wait_eof", true}}, {{"mark", "eof"}}, {{"sleep", 3600}}})}},
        "/work/project", options);
    auto start = dispatch("acp_start");
    // Its input closed: the clean-up is under way.
    ASSERT_TRUE(tovik::testing::eventually([&] {
      for (const auto& r : core->record())
        if (r.value("mark", "") == "eof") return true;
      return false;
    }));
    const pid_t adapter = recorded(*core, "pid").front();
    if (quit) {
      desktop::quit_application(shell);
      ASSERT_TRUE(tovik::testing::eventually([&] { return shell.exit_code().has_value(); }));
    } else {
      EXPECT_EQ(text_of(call("acp_stop")), "null");
    }
    EXPECT_TRUE(reaped(adapter)) << "the adapter outlived the " << (quit ? "quit" : "stop");
    // The start fails either way: stopped, or (when its clean-up was over before the stop came) timed out.
    EXPECT_THAT(text_of(wait(start)), ::testing::AnyOf("error: The agent was stopped before it was ready.",
                                                       "error: initialize: timed out after 180s"));
    EXPECT_EQ(shell.status_texts().back(), kIdle);
    EXPECT_TRUE(gone(adapter));
  }
}

TEST_F(AcpCommandsTest, AnAdapterThatExitsRightAfterItsHandshakeNeverLeavesReady) {
  // The exit races the installation of the client: whichever comes first, the status ends as the error of the
  // exit, and no client is left installed.
  constexpr int kRuns = 60;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    use({{"steps", Json::array({{{"read", 1}}, {{"reply", 0}, {"result", kReadyInit}}, {{"exit", 0}}})}});
    const auto before = shell.status_texts().size();
    const auto answer = call("acp_start");
    if (answer) EXPECT_EQ(answer->dump(), kReady);
    else EXPECT_EQ(answer.error().text(), "The agent exited (exit code 0).");
    ASSERT_TRUE(shell.wait_for([](const auto& evs) {
      for (auto it = evs.rbegin(); it != evs.rend(); ++it)
        if (it->event == "acp:status") return it->payload["kind"] == "error";
      return false;
    }));
    const auto statuses = shell.status_texts();
    const std::vector<std::string> these(statuses.begin() + static_cast<std::ptrdiff_t>(before), statuses.end());
    const std::string error = R"({"kind":"error","message":"The agent exited (exit code 0)."})";
    if (answer) EXPECT_EQ(these, (std::vector<std::string>{kStarting, kReady, error}));
    else EXPECT_EQ(these, (std::vector<std::string>{kStarting, error}));
    EXPECT_EQ(call("acp_new_session").error().text(), "ACP adapter not started \xE2\x80\x94 call acp_start first");
  }
}

TEST_F(AcpCommandsTest, StartsStopsAndExitsRacingLeaveOneConsistentState) {
  // Two starts and a stop at once, against an adapter that serves, or one that exits right after its handshake.
  // Each answer is one a start or a stop can give; once a last stop is over, the agent is idle and nothing of any
  // adapter runs.
  constexpr int kRounds = 12;
  const std::string exited = "The agent exited (exit code 0).";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool exits = round % 2 == 1;
    use(exits ? Json{{"steps", Json::array({{{"read", 1}}, {{"reply", 0}, {"result", kReadyInit}}, {{"exit", 0}}})}}
              : Json::object(),
        "/work/project", quick_end());
    auto first = dispatch("acp_start");
    auto stop = dispatch("acp_stop");
    auto second = dispatch("acp_start");
    for (auto* start : {&first, &second}) {
      const auto r = wait(*start);
      const std::string text = text_of(r);
      EXPECT_TRUE(text == kReady || text == "error: The agent was stopped before it was ready." ||
                  (exits && text == "error: " + exited))
          << text;
    }
    EXPECT_EQ(text_of(wait(stop)), "null");
    EXPECT_EQ(text_of(call("acp_stop")), "null");
    EXPECT_EQ(text_of(call("acp_status")), kIdle);
    EXPECT_EQ(call("acp_new_session").error().text(), "ACP adapter not started \xE2\x80\x94 call acp_start first");
    for (pid_t pid : recorded(*core, "pid")) EXPECT_TRUE(gone(pid)) << pid;
  }
}

TEST_F(AcpCommandsTest, StartFailuresAndAgentIdentity) {
  use({{"steps", Json::array({{{"read", 1}}, {{"reply", 0}, {"result", {{"agentInfo", nullptr}}}}})}});
  EXPECT_EQ(text_of(call("acp_start")), R"({"kind":"ready","agentName":"vantor-agent","agentVersion":"unknown"})");
  (void)call("acp_stop");
  struct Case {
    Json result;
    std::string answer;
  } cases[] = {
      // A partial identity is not filled in.
      {{{"agentInfo", {{"name", "n"}}}}, "error: initialize: deserialize response"},
      // The protocol version the agent chose: ours is accepted, another ends the start and the adapter.
      {{{"protocolVersion", 1}, {"agentInfo", {{"name", "n"}, {"version", "2.0"}}}},
       R"({"kind":"ready","agentName":"n","agentVersion":"2.0"})"},
      {{{"protocolVersion", 2}, {"agentInfo", {{"name", "n"}, {"version", "2.0"}}}},
       "error: The agent speaks version 2 of the chat protocol (ACP); Tovik speaks version 1."},
  };
  for (const auto& c : cases) {
    fs::remove_all(core->dir() / "acp_adapter");  // the same folder, with the next scenario
    fs::remove(core->dir() / "record.jsonl");
    core->write_scenario({{"steps", Json::array({{{"read", 1}}, {{"reply", 0}, {"result", c.result}}})}});
    core->install_adapter();
    EXPECT_EQ(text_of(call("acp_start")), c.answer) << c.result;
    if (c.answer.starts_with("error: ")) {
      for (pid_t pid : adapter_pids(*core)) EXPECT_TRUE(gone(pid)) << c.result;
    }
    (void)call("acp_stop");
  }
}

TEST_F(AcpCommandsTest, MissingCoreFolderFailsBeforeAnySpawn) {
  use(Json::object());
  auto missing = core->dir() / "nope";
  auto other = std::make_shared<state::AppState>("/p", missing, "/s", "/s/db", "key", std::nullopt);
  WaitingShell bare;
  bare.add_window("main", true);
  bare.set_dispatcher(app::invoke_handler);
  bare.managed().manage(runtime);
  bare.managed().manage(other);
  auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
  auto fut = promise->get_future();
  shell::Invocation inv;
  inv.window = "main";
  inv.command = "acp_start";
  inv.args = ordered_json::object();
  bare.invoke(std::move(inv), [promise](Result<ordered_json> r) { promise->set_value(std::move(r)); });
  auto r = wait(fut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "locate vantor-core: agent core folder not found at " + missing.string() +
                                  " (set VANTOR_CORE_DIR to the agent core's folder)");
  EXPECT_EQ(bare.status_texts(), (std::vector<std::string>{kStarting}));
}

TEST_F(AcpCommandsTest, SessionPromptWithADocumentAndAnImageThenTheDefaultStopReason) {
  use({{"steps",
        Json::array(
            {{{"read", 1}},
             {{"reply", 0}, {"result", kReadyInit}},
             {{"read", 1}},
             {{"reply", 1}, {"result", {{"sessionId", "s-1"}, {"x", 1}}}},
             {{"read", 1}},
             {{"notify", "session/update"},
              {"params",
               {{"sessionId", "s-1"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}}}}}},
             {{"reply", 2}, {"result", Json::object()}}})}});
  ASSERT_TRUE(call("acp_start"));
  EXPECT_EQ(text_of(call("acp_new_session", {{"ignored", 1}})), R"("s-1")");
  ordered_json attachments =
      ordered_json::array({{{"id", "u1"},
                            {"fileName", "a b.pdf"},
                            {"mimeType", " application/pdf "},
                            {"stagedPath", "/m/out/a b.pdf"},
                            {"fileSize", 3},
                            {"preview", nullptr}},
                           {{"fileName", "p.png"}, {"mimeType", "IMAGE/PNG"}, {"stagedPath", "/m/out/p.png"}},
                           {{"fileName", "r.txt"}, {"mimeType", "text/plain"}, {"stagedPath", "relative/r.txt"}}});
  EXPECT_EQ(text_of(call("acp_prompt", {{"sessionId", "s-1"}, {"text", "look"}, {"attachments", attachments}})),
            R"({"stopReason":"end_turn"})");
  ASSERT_EQ(shell.count("acp:session-update:s-1"), 1u);
  const auto lines = core->input_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/work/project","mcpServers":[]}})");
  const Json prompt = Json::parse(lines[2]);
  EXPECT_EQ(prompt["id"], 3);
  const Json& blocks = prompt["params"]["prompt"];
  EXPECT_EQ(prompt["params"]["sessionId"], "s-1");
  ASSERT_EQ(blocks.size(), 2u);  // the text (image note first), then the document; the relative path is skipped
  EXPECT_EQ(blocks[0]["text"],
            "[The user attached an image (p.png). Use the Tovik Vision MCP tool `mcp_tovik_vision_understand_image` "
            "with image_source: /m/out/p.png when the request depends on the image contents.]\nMEDIA: /m/out/p.png"
            "\n\nlook");
  EXPECT_THAT(
      lines[2],
      ::testing::HasSubstr(
          R"({"type":"resource_link","uri":"file:///m/out/a%20b.pdf","name":"a b.pdf","mimeType":"application/pdf"})"));
}

TEST_F(AcpCommandsTest, APromptAnswersOnlyAfterThePageHasEveryUpdateWrittenBeforeTheAnswer) {
  constexpr std::size_t kUpdates = 500;
  use({{"steps",
        Json::array({{{"read", 1}},
                     {{"reply", 0}, {"result", kReadyInit}},
                     {{"read", 1}},
                     {{"reply", 1}, {"result", {{"sessionId", "s-1"}}}},
                     {{"read", 1}},
                     {{"notify", "session/update"},
                      {"params",
                       {{"sessionId", "s-1"},
                        {"update",
                         {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}}}}},
                      {"count", kUpdates}},
                     {{"reply", 2}, {"result", {{"stopReason", "end_turn"}}}}})}});
  ASSERT_TRUE(call("acp_start"));
  ASSERT_TRUE(call("acp_new_session"));
  // Counted the moment the answer reaches the page, as a page that ends the turn there would see it.
  auto seen = std::make_shared<std::promise<std::size_t>>();
  auto at_answer = seen->get_future();
  shell::Invocation inv;
  inv.window = "main";
  inv.command = "acp_prompt";
  inv.args = {{"sessionId", "s-1"}, {"text", "go"}};
  shell.invoke(std::move(inv), [this, seen](Result<ordered_json> r) {
    EXPECT_TRUE(r) << r.error().text();
    seen->set_value(shell.count("acp:session-update:s-1"));
  });
  ASSERT_EQ(at_answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(at_answer.get(), kUpdates);
}

TEST_F(AcpCommandsTest, AStagedFileIsLinkedInThePrompt) {
  // Staging writes below the roaming data folder: give it one of the test's own.
  char tmpl[] = "/tmp/tovik-acp-staged-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  { std::ofstream(root / "notes for you.txt") << "hello"; }

  use({{"steps", Json::array({{{"read", 1}},
                              {{"reply", 0}, {"result", kReadyInit}},
                              {{"read", 1}},
                              {{"reply", 1}, {"result", {{"sessionId", "s-1"}}}},
                              {{"read", 1}},
                              {{"reply", 2}, {"result", {{"stopReason", "end_turn"}}}}})}});
  auto staged = call("stage_file_path", {{"input", {{"path", (root / "notes for you.txt").string()}}}});
  ASSERT_TRUE(staged) << staged.error().text();
  const std::string staged_path = (*staged)["stagedPath"];
  EXPECT_TRUE(fs::exists(staged_path));
  ASSERT_TRUE(call("acp_start"));
  ASSERT_TRUE(call("acp_new_session"));
  EXPECT_EQ(text_of(call("acp_prompt",
                         {{"sessionId", "s-1"}, {"text", "read it"}, {"attachments", ordered_json::array({*staged})}})),
            R"({"stopReason":"end_turn"})");
  const Json prompt = Json::parse(core->input_lines().at(2));
  const Json& blocks = prompt["params"]["prompt"];
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]["type"], "resource_link");
  EXPECT_EQ(blocks[1]["uri"], core::file_uri_for_path(staged_path).value_or(""));
  EXPECT_EQ(blocks[1]["name"], "notes for you.txt");
  EXPECT_EQ(blocks[1]["mimeType"], "text/plain");

  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(root);
}

TEST_F(AcpCommandsTest, EmptyPromptArgumentErrorsAndStopReasons) {
  use({{"steps", Json::array({{{"read", 1}},
                              {{"reply", 0}, {"result", kReadyInit}},
                              {{"read", 1}},
                              {{"reply", 1}, {"result", {{"stopReason", "cancelled"}, {"x", 1}}}},
                              {{"read", 1}},
                              {{"reply", 2}, {"result", {{"stopReason", 3}}}},
                              {{"read", 1}},
                              {{"reply", 3}, {"error", {{"code", -32000}, {"message", "boom"}}}}})}});
  EXPECT_EQ(call("acp_prompt", {{"sessionId", "s"}, {"text", ""}}).error().text(),
            "ACP adapter not started \xE2\x80\x94 call acp_start first");
  EXPECT_EQ(call("acp_prompt", {{"sessionId", "s"},
                                {"text", ""},
                                {"attachments", ordered_json::array({{{"fileName", "a"}, {"stagedPath", "/a"}}})}})
                .error()
                .text(),
            "invalid args `attachments` for command `acp_prompt`: missing field `mimeType`");
  ASSERT_TRUE(call("acp_start"));
  EXPECT_EQ(text_of(call("acp_prompt", {{"sessionId", "s"}, {"text", "  "}, {"attachments", nullptr}})),
            R"({"stopReason":"cancelled"})");
  EXPECT_EQ(text_of(call("acp_prompt", {{"sessionId", "s"}, {"text", "x"}})),
            "error: session/prompt: deserialize response");
  EXPECT_EQ(text_of(call("acp_prompt", {{"sessionId", "s"}, {"text", "x"}})),
            "error: session/prompt: ACP error -32000: boom");
  EXPECT_EQ(
      core->input_lines()[1],
      R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":""}]}})");
}

TEST_F(AcpCommandsTest, CancelWhileAPromptWaitsThenThePromptAnswers) {
  // The adapter tells when it has the prompt, so the cancels are sent after it.
  use({{"steps",
        Json::array({{{"read", 1}},
                     {{"reply", 0}, {"result", Json::object()}},
                     {{"read", 1}},
                     {{"notify", "session/update"},
                      {"params",
                       {{"sessionId", "s"},
                        {"update",
                         {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "."}}}}}}}},
                     {{"read", 2}},
                     {{"reply", 1}, {"result", {{"stopReason", "cancelled"}}}}})}});
  EXPECT_EQ(text_of(call("acp_cancel", {{"sessionId", "s"}})),
            "error: ACP adapter not started \xE2\x80\x94 call acp_start first");
  EXPECT_EQ(text_of(call("acp_start")), R"({"kind":"ready","agentName":"vantor-agent","agentVersion":"unknown"})");
  auto prompt = dispatch("acp_prompt", {{"sessionId", "s"}, {"text", "go"}});
  ASSERT_TRUE(shell.wait_for([](const std::vector<shell::EmittedEvent>& events) {
    for (const auto& e : events)
      if (e.event == "acp:session-update:s") return true;
    return false;
  }));
  EXPECT_EQ(text_of(call("acp_cancel", {{"sessionId", "s"}})), "null");
  EXPECT_EQ(text_of(call("acp_cancel", {{"sessionId", ""}})), "null");
  EXPECT_EQ(text_of(wait(prompt)), R"({"stopReason":"cancelled"})");
  const auto lines = core->input_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":""}})");
}

TEST_F(AcpCommandsTest, TheChatPageEndingCancelsEveryTurnUnderWayOnce) {
  use({{"then", "chat"}});
  shell.add_window("tray-menu", false);
  shell.set_window_event_hook(app::on_window_event);
  ASSERT_TRUE(call("acp_start"));
  auto first = call("acp_new_session");
  auto second = call("acp_new_session");
  ASSERT_TRUE(first && second) << text_of(first) << text_of(second);
  const std::string a = *first, b = *second;
  auto answer_a = dispatch("acp_prompt", {{"sessionId", a}, {"text", "wait for cancel"}});
  auto answer_b = dispatch("acp_prompt", {{"sessionId", b}, {"text", "wait for cancel"}});
  // Both turns have begun to stream.
  ASSERT_TRUE(shell.wait_for([&](const std::vector<shell::EmittedEvent>& events) {
    bool seen_a = false, seen_b = false;
    for (const auto& e : events) {
      seen_a |= e.event == "acp:session-update:" + a;
      seen_b |= e.event == "acp:session-update:" + b;
    }
    return seen_a && seen_b;
  }));
  const auto cancels = [&] {
    std::vector<std::string> out;
    for (const auto& line : core->input_lines())
      if (line.find("session/cancel") != std::string::npos) out.push_back(line);
    return out;
  };
  // Another window's page ending, or the chat's being closed, cancels nothing.
  shell.fire("tray-menu", shell::WindowEvent::page_ended());
  (void)shell.fire("main", shell::WindowEvent::close_requested());
  EXPECT_TRUE(call("acp_session_status", {{"sessionId", a}}));
  EXPECT_TRUE(cancels().empty());
  EXPECT_EQ(answer_a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  shell.fire("main", shell::WindowEvent::page_ended());
  EXPECT_EQ(text_of(wait(answer_a)), R"({"stopReason":"cancelled"})");
  EXPECT_EQ(text_of(wait(answer_b)), R"({"stopReason":"cancelled"})");
  EXPECT_THAT(cancels(), ::testing::UnorderedElementsAre(
                             R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + a + R"("}})",
                             R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + b + R"("}})"));
  // With nothing under way a second end sends nothing: the answered turns are no longer under way. (A request's
  // round trip after it lets a cancel it might have sent reach the record first.)
  shell.fire("main", shell::WindowEvent::page_ended());
  EXPECT_TRUE(call("acp_session_status", {{"sessionId", a}}));
  EXPECT_EQ(cancels().size(), 2u);
}

// One adapter answers request k+1 (after "initialize") with results[k].
Json answering(const std::vector<Json>& results) {
  Json steps = Json::array({{{"read", 1}}, {{"reply", 0}, {"result", kReadyInit}}});
  for (std::size_t k = 0; k < results.size(); ++k) {
    steps.push_back({{"read", 1}});
    steps.push_back({{"reply", k + 1}, {"result", results[k]}});
  }
  return {{"steps", steps}};
}

TEST_F(AcpCommandsTest, SessionStatusTable) {
  struct Row {
    Json result;
    const char* answer;
  };
  const Row rows[] = {
      {{{"found", false}},
       R"({"found":false,"isRunning":false,"queuedCount":0,"currentPromptText":null,"pendingClarification":null})"},
      {{{"found", true},
        {"isRunning", true},
        {"queuedCount", 2},
        {"currentPromptText", "p"},
        {"other", 1},
        {"pendingClarification",
         {{"clarificationId", "c"}, {"question", "q"}, {"choices", {"a"}}, {"allowMultiple", true}}}},
       R"({"found":true,"isRunning":true,"queuedCount":2,"currentPromptText":"p","pendingClarification":{"clarificationId":"c","question":"q","choices":["a"],"allowFreeText":false,"allowMultiple":true,"questions":null}})"},
      {nullptr, "error: session/status: deserialize response"},
      {{{"isRunning", nullptr}}, "error: session/status: deserialize response"},
      {{{"pendingClarification", {{"question", "q"}}}}, "error: session/status: deserialize response"},
  };
  std::vector<Json> results;
  for (const auto& r : rows) results.push_back(r.result);
  use(answering(results));
  ASSERT_TRUE(call("acp_start"));
  for (const auto& r : rows) EXPECT_EQ(text_of(call("acp_session_status", {{"sessionId", "s"}})), r.answer) << r.result;
  EXPECT_EQ(core->input_lines()[1],
            R"({"jsonrpc":"2.0","id":2,"method":"_session/status","params":{"sessionId":"s"}})");
}

TEST_F(AcpCommandsTest, ClarificationTable) {
  struct Row {
    Json result;
    const char* answer;
  };
  const Row rows[] = {
      {{{"ok", true}}, "true"},
      {{{"ok", false}}, "false"},
      {{{"x", 1}}, "false"},
      {Json::array(), "false"},
      {Json::array({true}), "true"},
      {Json::array({true, true}), "error: session/clarify_response: deserialize response"},
      {{{"ok", "yes"}}, "error: session/clarify_response: deserialize response"},
      {nullptr, "error: session/clarify_response: deserialize response"},
  };
  std::vector<Json> results;
  for (const auto& r : rows) results.push_back(r.result);
  use(answering(results));
  EXPECT_EQ(text_of(call("acp_clarify_response", {{"sessionId", "s"}, {"clarificationId", "c"}})),
            "error: command acp_clarify_response missing required key response");
  ASSERT_TRUE(call("acp_start"));
  for (const auto& r : rows)
    EXPECT_EQ(text_of(call("acp_clarify_response", {{"sessionId", "s"}, {"clarificationId", "c"}, {"response", ""}})),
              r.answer)
        << r.result;
  EXPECT_EQ(
      core->input_lines()[1],
      R"({"jsonrpc":"2.0","id":2,"method":"_session/clarify_response","params":{"sessionId":"s","clarificationId":"c","response":""}})");
}

TEST_F(AcpCommandsTest, ProjectRootNotUtf8FailsWithoutARequest) {
  use(Json::object(), fs::path("/work/\xff"));
  EXPECT_EQ(call("acp_new_session").error().text(), "ACP adapter not started \xE2\x80\x94 call acp_start first");
  ASSERT_TRUE(call("acp_start"));
  EXPECT_EQ(call("acp_new_session").error().text(), "project root not UTF-8");
  EXPECT_EQ(core->input_lines().size(), 1u);
}

}  // namespace
}  // namespace tovik::acp
