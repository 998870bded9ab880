// The agent hosts' map and the "agent:status" payload.
#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_host/host.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"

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

}  // namespace
}  // namespace tovik::agent_host
