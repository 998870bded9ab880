/*
 * Checks the loop that posts the gateway's state to the sales agent, against a fake agent running
 * as a real server process. The loop and the test share the application state and a manual clock.
 * The test sets the statuses, advances the clock, waits until the loop begins its next sleep, and
 * only then reads the posts the server wrote to a file. That order replaces real waiting and keeps
 * the test from reading in the middle of a pass. Failed pushes are checked without the loop, in a
 * forked process whose log is captured.
 */
#include "sales_agent/gateway_state_push.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/fake_sales_agent.h"
#include "support/forked.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tovik::testing::TempDir;
namespace gs = core::gateway_status;
namespace ss = core::sales_agent_status;

// A clock moved by the test. Each sleep is counted when it begins, so the test can wait for the loop to park.
class ManualClock final : public PushClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  rt::Task<void> sleep_until(TimePoint t) override {
    auto [tx, rx] = rt::oneshot::channel<bool>();
    {
      // Counting and parking happen under one lock, so a test thread woken by the count can't
      // advance the clock before the sleeper is listed. The lock's scope ends before the await
      // below; held across it, it would keep advance() from ever sending the wake-up.
      std::lock_guard lock(mutex_);
      ++sleeps_;
      cv_.notify_all();
      // A time already reached returns without parking, yet has been counted, so wait_sleeps()
      // sees it too.
      if (t <= now_) co_return;
      sleepers_.push_back({t, std::move(tx)});
    }
    (void)co_await rx.recv();
  }
  // Wakes every sleeper whose time has come, the exact moment included: one parked until 20 s
  // stays after an advance of 19 and wakes after one more.
  void advance(rt::Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->first <= now_) {
        it->second.send(true);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Lets go of the parked sleeps (their tasks end with the runtime that holds them).
  void drop_sleepers() {
    std::lock_guard lock(mutex_);
    sleepers_.clear();
  }
  // Blocks the test thread until the n-th sleep has begun.
  void wait_sleeps(int n) {
    std::unique_lock lock(mutex_);
    // The count only grows, so a sleep that began before this call satisfies it at once and can't
    // be missed.
    cv_.wait(lock, [&] { return sleeps_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  TimePoint now_{};
  int sleeps_ = 0;
  std::vector<std::pair<TimePoint, rt::oneshot::Sender<bool>>> sleepers_;
};

// The fake sales agent serving in a folder of its own, on a port of its own.
class FakeSalesAgent {
 public:
  explicit FakeSalesAgent(const std::string& mode = "") {
    tovik::testing::make_fake_sales_agent_code(dir_.path(), false);
    // Written before the process starts, so the mode is in place from its first request.
    if (!mode.empty()) std::ofstream(dir_.path() / "fake-agent-mode") << mode;
    port_ = tovik::testing::free_port();
    platform::Command cmd(tovik::testing::fake_sales_agent_dir() / "venvs" / "uvicorn" / "bin" / "python");
    cmd.args({"-m", "uvicorn", "backend.main:app", "--host", "127.0.0.1", "--port", std::to_string(port_)})
        .current_dir(dir_.path())
        .env("PYTHONPATH", dir_.path().string())
        .stdin_stream(platform::Stdio::null())
        .kill_on_drop();
    auto child = platform::spawn(std::move(cmd));
    // An EXPECT, because a constructor can't use the ASSERT macros, which return from the
    // function; hence the separate check before the child is kept.
    EXPECT_TRUE(child) << child.error().text();
    // Kept as a member because the child is killed when dropped, which would otherwise happen at
    // the end of this constructor.
    if (child) child_.emplace(std::move(*child));
    // Serving once it answers its health route.
    EXPECT_TRUE(tovik::testing::eventually([&] { return tovik::testing::port_answers(port_); }));
  }
  std::uint16_t port() const { return port_; }
  std::vector<nlohmann::json> posts() const {
    std::vector<nlohmann::json> out;
    const fs::path file = dir_.path() / "fake-agent-posts.jsonl";
    // No file yet means no post has been recorded, which is a valid answer and not a failure.
    if (!fs::exists(file)) return out;
    for (const auto& line : tovik::testing::lines_of(tovik::testing::slurp(file)))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  // Declared after the folder, so it is destroyed first and the server is dropped before the
  // folder it runs in.
  std::optional<platform::Child> child_;
};

std::shared_ptr<state::AppState> make_state() {
  return std::make_shared<state::AppState>("/p", "/c", "/s", "/db", "key", std::nullopt);
}

// The two statuses are written under separate locks, one after the other. The tests call this
// before the loop starts or while it is parked, so no pass sees one new status beside one old.
rt::Task<void> set_statuses(state::AppState& s, core::GatewayStatus g, core::SalesAgentStatus a) {
  *(co_await s.gateway_status.write()) = std::move(g);
  *(co_await s.sales_agent_status.write()) = std::move(a);
}

// With a period of 20 s, the clock passes 19 s (no post), 20 s ("conflict"), 40 s (agent stopped,
// so none) and 60 s ("running").
TEST(GatewayStatePush, LoopPushesOncePerPeriodAfterTheFirstAndOnlyWhileRunning) {
  FakeSalesAgent agent;
  rt::Runtime runtime;
  auto state = make_state();
  tovik::test::block_on(runtime.executor(),
                        set_statuses(*state, gs::Conflict{77, "python", 8642}, ss::Running{agent.port()}));
  auto clock = std::make_shared<ManualClock>();
  SalesAgentSettings settings;
  rt::spawn(runtime.executor(), gateway_state_push_loop(state, settings, clock));

  // Without this wait the clock could move before the loop has read it, and the first period would
  // be counted from 19 s instead of zero.
  clock->wait_sleeps(1);
  clock->advance(std::chrono::seconds(19));
  EXPECT_TRUE(agent.posts().empty()) << "a push before the first period ended";

  clock->advance(std::chrono::seconds(1));
  clock->wait_sleeps(2);  // the pass has ended and the loop waits for the next period
  auto posts = agent.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "/api/pellrin/host-status/gateway");
  EXPECT_EQ(posts[0]["content_type"], "application/json");
  EXPECT_EQ(posts[0]["body"], R"({"state":"conflict"})");

  tovik::test::block_on(runtime.executor(), set_statuses(*state, gs::Running{8642}, ss::Stopped{}));
  clock->advance(std::chrono::seconds(20));
  // The start of the third sleep proves that the second pass is over, so an unchanged count means
  // it skipped the push rather than not having got to it yet.
  clock->wait_sleeps(3);
  EXPECT_EQ(agent.posts().size(), 1u) << "a push while the sales agent does not run";

  tovik::test::block_on(runtime.executor(), set_statuses(*state, gs::Running{8642}, ss::Running{agent.port()}));
  clock->advance(std::chrono::seconds(20));
  clock->wait_sleeps(4);
  posts = agent.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["body"], R"({"state":"running"})");
  // The loop has begun its fourth sleep by now, and no advance() completes it.
  runtime.shutdown();
  clock->drop_sleepers();
}

TEST(GatewayStatePush, StateTextIsTheKindAlone) {
  EXPECT_EQ(gateway_state_text(gs::Idle{}), "idle");
  EXPECT_EQ(gateway_state_text(gs::Starting{}), "starting");
  EXPECT_EQ(gateway_state_text(gs::Running{1}), "running");
  EXPECT_EQ(gateway_state_text(gs::Conflict{2, "x", 1}), "conflict");
  EXPECT_EQ(gateway_state_text(gs::Error{"boom"}), "error");
}

TEST(GatewayStatePush, FailuresAreOneDebugLineAndNoRetry) {
  struct Row {
    const char* label;
    std::string mode;  // the fake agent's mode; "closed": no listener on the port
    std::string want;
  };
  const Row rows[] = {
      {"404", "404", "host-status push returned non-2xx (sales-agent still booting?) status=404"},
      {"503", "503", "host-status push returned non-2xx (sales-agent still booting?) status=503"},
      {"closed port", "closed", "host-status push failed (fire-and-forget)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::optional<FakeSalesAgent> agent;
    // For the closed row nothing is started on this port, so the connection itself fails.
    std::uint16_t port = tovik::testing::free_port();
    if (r.mode != "closed") {
      agent.emplace(r.mode);
      port = agent->port();
    }
    TempDir logs;
    const std::string logged = tovik::testing::run_forked_logged(logs.path(), [&] {
      // Created inside the forked copy because a fork carries over only the calling thread, so a
      // runtime made earlier would lack its workers there.
      rt::Runtime runtime;
      tovik::test::block_on(runtime.executor(), push_gateway_state(port, "idle", std::chrono::seconds(2)));
    });
    const auto lines = tovik::testing::lines_of(logged);
    int host_status_lines = 0;
    // Counts lines, not occurrences. The wanted messages spell it "host-status", so the underscore
    // form has to match another part of the log line.
    for (const auto& line : lines) host_status_lines += line.find("host_status") != std::string::npos;
    EXPECT_EQ(host_status_lines, 1) << logged;
    EXPECT_THAT(logged, HasSubstr("DEBUG"));
    EXPECT_THAT(logged, HasSubstr(r.want));
    if (agent) {
      // The fake agent records a post even when it answers 404 or 503, so a single record shows
      // that the failure led to no second attempt.
      EXPECT_EQ(agent->posts().size(), 1u) << "retried";
    }
  }
}

}  // namespace
}  // namespace tovik::sales_agent
