// The agent hosts' map, the "agent:status" payload, and the log line a failed install or update leaves.
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_host/host.h"
#include "agent_host/release_apply.h"
#include "app/commands.h"
#include "component/registry.h"
#include "core/runtime.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/forked.h"
#include "support/mock_backend.h"
#include "support/page_call.h"

namespace tovik::agent_host {
namespace {

namespace as = agent_status;

TEST(AgentStatusEvent, CarriesAllFiveKeysInOrderWithPortUrlAndErrorOnlyWhereTheyBelong) {
  struct Case {
    AgentStatus status;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {as::Idle{}, R"({"agentId":"a","status":{"kind":"idle"},"port":null,"url":null,"error":null})"},
      {as::Starting{}, R"({"agentId":"a","status":{"kind":"starting"},"port":null,"url":null,"error":null})"},
      {as::Stopped{}, R"({"agentId":"a","status":{"kind":"stopped"},"port":null,"url":null,"error":null})"},
      {as::Running{8000},
       R"({"agentId":"a","status":{"kind":"running","port":8000},"port":8000,"url":"http://127.0.0.1:8000/","error":null})"},
      {as::Crashed{"boom"},
       R"({"agentId":"a","status":{"kind":"crashed","message":"boom"},"port":null,"url":null,"error":"boom"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_status_event("a", c.status).dump(), c.expected);
  }
}

TEST(AgentStatusEvent, EscapesQuotesBackslashesAndControlCharacters) {
  const std::string id = "we\"ird\\id\n";
  const std::string message = "bad \"port\"\t\\x\x01";
  const std::string text = agent_status_event(id, as::Crashed{message}).dump();
  const auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["agentId"], id);
  EXPECT_EQ(back["status"]["message"], message);
  EXPECT_EQ(back["error"], message);
  EXPECT_NE(text.find(R"(we\"ird\\id\n)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\u0001)"), std::string::npos) << text;
}

TEST(AgentStatusEvent, SetStoresThenEmitsOneEventToTheWindows) {
  shell::HeadlessShell shell;
  rt::Runtime runtime(rt::RuntimeOptions{2, 2});
  auto host = new_agent_host();
  test::block_on(runtime.executor(), set_agent_status(shell, *host, "my-agent", as::Running{4100}));
  EXPECT_EQ(test::block_on(runtime.executor(), host->status.get()), AgentStatus{as::Running{4100}});
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "agent:status");
  EXPECT_EQ(events[0].payload, agent_status_event("my-agent", as::Running{4100}));
}

TEST(AgentHostFor, ANewHostIsIdleEmptyAndSharedByEveryLaterLookup) {
  rt::Runtime runtime(rt::RuntimeOptions{4, 2});
  state::AppState state("/tmp", "/tmp/core", "/tmp/sales", "/tmp/db", "key", std::nullopt);
  auto first = test::block_on(runtime.executor(), agent_host_for(state, "a"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(test::block_on(runtime.executor(), first->status.get()), AgentStatus{as::Idle{}});
  EXPECT_EQ(test::block_on(runtime.executor(), first->child.get()), nullptr);
  EXPECT_TRUE(test::block_on(runtime.executor(), first->restarts.get()).empty());
  EXPECT_EQ(test::block_on(runtime.executor(), agent_host_for(state, "a")), first);
  EXPECT_NE(test::block_on(runtime.executor(), agent_host_for(state, "b")), first);
}

rt::Task<void> look_up(state::AppState& state, std::string id, std::shared_ptr<AgentHost>& out,
                       std::atomic<int>& done) {
  out = co_await agent_host_for(state, std::move(id));
  ++done;
}

TEST(AgentHostFor, ConcurrentFirstLookupsOfOneIdMakeOneHost) {
  rt::Runtime runtime(rt::RuntimeOptions{4, 2});
  state::AppState state("/tmp", "/tmp/core", "/tmp/sales", "/tmp/db", "key", std::nullopt);
  constexpr int kLookups = 64;
  std::vector<std::shared_ptr<AgentHost>> found(kLookups);
  auto all = [&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> done = 0;
    for (int i = 0; i < kLookups; ++i) rt::spawn(ex, look_up(state, "same", found[i], done));
    co_await test::settle([&] { return done.load() == kLookups; });
  };
  test::block_on(runtime.executor(), all());
  std::set<AgentHost*> distinct;
  for (const auto& h : found) distinct.insert(h.get());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(test::block_on(runtime.executor(), state.agent_hosts.get()).size(), 1u);
}

// A failed install or update leaves its reason in the log, not only in the answer the page shows while it is open:
// agent_install and component_apply through the dispatcher, against the stand-in backend on loopback.
constexpr const char* kApplyFailedLine = " WARN vantor_tovik_lib::component::commands: agent release apply failed ";

TEST(ReleaseApplyLog, AFailedInstallOrUpdateIsLoggedWithItsReason) {
  tovik::testing::use_sandbox_home();
  tovik::testing::TempDir dir;
  tovik::testing::MockBackend backend;
  backend.route("GET", "/demo.zip",
                {tovik::testing::MockBackend::Answer::text(200, "not the package the release names")});
  const std::string unreachable = fmt::format("http://127.0.0.1:{}/demo.zip", tovik::testing::free_port());
  struct Case {
    const char* command;
    std::string url;
    std::string sha512;
    std::string reason;  // how the answer, and the log line's error, start
  };
  const std::vector<Case> cases = {
      {"agent_install", backend.url() + "/demo.zip?token=s3cr3t", std::string(128, '0'), "sha512 mismatch for "},
      {"component_apply", unreachable, std::string(128, '0'), "download agent zip: "},
  };
  std::string log = tovik::testing::run_forked_logged(dir.path() / "logs", [&] {
    component::set_local_data_dir_resolver(
        [local = dir.path() / "local"]() -> Result<std::filesystem::path> { return local; });
    auto runtime = std::make_shared<rt::Runtime>();
    shell::HeadlessShell shell;
    shell.managed().manage(runtime);
    shell.managed().manage(std::make_shared<state::AppState>(dir.path(), dir.path() / "core", dir.path() / "sales",
                                                             dir.path() / "db", "k", std::nullopt));
    ApplySettings settings;
    settings.download_dir = dir.path() / "cache";
    shell.managed().manage(std::make_shared<ApplySettings>(settings));
    shell.set_dispatcher(app::invoke_handler);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      const nlohmann::ordered_json manifest = {
          {"componentId", "agent/demo"}, {"version", "1.0.0"}, {"artifact", {{"url", c.url}, {"sha512", c.sha512}}}};
      auto answer = tovik::testing::page_call(shell, c.command, {{"manifest", manifest}});
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error().text(), ::testing::StartsWith(c.reason));
    }
  });
  EXPECT_THAT(log, ::testing::HasSubstr(
                       fmt::format("{}component_id=\"agent/demo\" version=\"1.0.0\" url=\"{}/demo.zip?token=...\" "
                                   "error=sha512 mismatch for ",
                                   kApplyFailedLine, backend.url())));
  EXPECT_THAT(log, ::testing::HasSubstr(fmt::format("{}component_id=\"agent/demo\" version=\"1.0.0\" url=\"{}\" "
                                                    "error=download agent zip: ",
                                                    kApplyFailedLine, unreachable)));
  // The address is logged without its query's values.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("s3cr3t")));
}

}  // namespace
}  // namespace tovik::agent_host
