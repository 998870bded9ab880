// The chat client against a fake adapter (tests/fixtures/fake_acp_core): a real Python child that follows a
// scenario and records what it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "acp/client.h"
#include "acp/client_slot.h"
#include "acp/commands.h"
#include "acp/output_reader.h"
#include "acp/session_updates.h"
#include "app/command_table.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/env_overlay.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_acp_core.h"
#include "support/forked.h"
#include "support/scoped_env.h"

namespace tovik::acp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;
using test::block_on;
using namespace std::chrono_literals;

using test::FakeCore;
using test::kPatience;
using test::WaitingShell;

std::shared_ptr<state::AppState> make_state() {
  return std::make_shared<state::AppState>("/p", "/core", "/sales", "/sales/db", "key", std::nullopt);
}

class AcpClientTest : public ::testing::Test {
 protected:
  // As the application does at start: a write to an adapter that has gone fails instead of ending the process.
  static void SetUpTestSuite() { platform::ignore_sigpipe(); }

  rt::Runtime runtime{rt::RuntimeOptions{4, 4}};
  rt::Executor ex() { return runtime.executor(); }

  SpawnedAdapter spawn(const FakeCore& core, AcpClientOptions options = {}) {
    auto spawned = block_on(ex(), spawn_acp_adapter(core.location(), options));
    EXPECT_TRUE(spawned) << spawned.error().text();
    return std::move(*spawned);
  }

  Result<Json> request(std::shared_ptr<AcpClient> client, std::string method,
                       ordered_json params = ordered_json::object()) {
    return block_on(ex(), send_request_value(std::move(client), std::move(method), std::move(params)));
  }

  // Every event left on the channel until it closes (the adapter has ended and both observers have reported).
  std::vector<AcpEvent> drain(rt::mpsc::Receiver<AcpEvent>& events) {
    return block_on(ex(), [](rt::mpsc::Receiver<AcpEvent>& rx) -> rt::Task<std::vector<AcpEvent>> {
      std::vector<AcpEvent> out;
      while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
      co_return out;
    }(events));
  }

  // Starts the event pump; the future is ready when it has ended.
  std::future<void> pump(WaitingShell& shell, rt::mpsc::Receiver<AcpEvent> events,
                         std::shared_ptr<state::AppState> state, const std::shared_ptr<AcpClient>& own) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    rt::spawn(ex(),
              [](WaitingShell& s, rt::mpsc::Receiver<AcpEvent> rx, std::shared_ptr<state::AppState> st,
                 std::shared_ptr<AdapterLife> life, std::shared_ptr<EventProgress> progress,
                 std::shared_ptr<std::promise<void>> done) -> rt::Task<void> {
                co_await acp_event_pump(s, std::move(rx), std::move(st), std::move(life), std::move(progress));
                done->set_value();
              }(shell, std::move(events), std::move(state), own->life(), own->event_progress(), done));
    return fut;
  }

  // Puts the client into the slot as a start does: installed, or still in its handshake.
  void put(state::AppState& state, std::shared_ptr<AcpClient> client, bool installed = true) {
    block_on(ex(), [](state::AppState& st, std::shared_ptr<AcpClient> c, bool inst) -> rt::Task<void> {
      auto slot = co_await st.acp_client.write();
      if (inst) slot->client = std::move(c);
      else slot->handshakes.push_back(std::move(c));
      slot->settle();
    }(state, std::move(client), installed));
  }
  std::shared_ptr<AcpClient> installed(state::AppState& state) { return block_on(ex(), installed_acp_client(state)); }
};

// Sends a request and hands its outcome to a promise (for requests that run side by side).
rt::Task<void> request_into(std::shared_ptr<AcpClient> c, std::string method, ordered_json params,
                            std::shared_ptr<std::promise<Result<Json>>> p) {
  p->set_value(co_await send_request_value(std::move(c), std::move(method), std::move(params)));
}

std::vector<std::string> closed_reasons(const std::vector<AcpEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* c = std::get_if<acp_event::Closed>(&e)) out.push_back(c->reason);
  return out;
}

// The notifications among events, each line read as the event pump reads it.
std::vector<acp_event::Notification> notifications(const std::vector<AcpEvent>& events) {
  std::vector<acp_event::Notification> out;
  for (const auto& e : events) {
    if (auto* n = std::get_if<acp_event::Notification>(&e)) out.push_back(*n);
    if (auto* line = std::get_if<acp_event::NotificationLine>(&e)) {
      auto n = read_notification(*line);
      EXPECT_TRUE(n) << line->line;
      if (n) out.push_back(std::move(*n));
    }
  }
  return out;
}

TEST_F(AcpClientTest, FramingIdsCommandLineAndEnvironment) {
  FakeCore core;
  auto [client, events] = spawn(core);
  auto first = request(client, "session/new", ordered_json{{"cwd", "/w"}, {"mcpServers", ordered_json::array()}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["method"], "session/new");
  auto second = request(client, "_session/status", ordered_json{{"sessionId", "s"}});
  ASSERT_TRUE(second) << second.error().text();
  // A request whose parameters cannot be written uses up its id.
  auto unwritable = request(client, "x", ordered_json(std::string("\xff")));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "serialize request");
  ASSERT_TRUE(block_on(ex(), send_notification(client, "session/cancel", ordered_json{{"sessionId", "s"}})));
  ASSERT_TRUE(request(client, "m", nullptr));
  client.reset();  // closes the adapter's input; it exits at its end
  EXPECT_THAT(closed_reasons(drain(events)), ::testing::UnorderedElementsAre("stdout closed", "exit exit code: 0"));

  EXPECT_THAT(
      core.input_lines(),
      ::testing::ElementsAre(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})",
                             R"({"jsonrpc":"2.0","id":2,"method":"_session/status","params":{"sessionId":"s"}})",
                             R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})",
                             R"({"jsonrpc":"2.0","id":4,"method":"m","params":null})"));
  const Json start = core.record().front();
  EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), core.dir());
  const auto& env = start["env"];
  const std::string pythonpath = env["PYTHONPATH"];
  EXPECT_EQ(pythonpath.substr(0, pythonpath.find(':')), core.dir().string());
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_TRUE(env.contains("VANTOR_TOVIK_API_BASE_URL"));
  EXPECT_FALSE(env.contains("VANTOR_AUTO_VISIBLE_BROWSER"));
  EXPECT_EQ(env["VANTOR_DISABLE_LOCAL_STT"], "1");
}

TEST_F(AcpClientTest, InheritedPythonPathFollowsTheCoreFolder) {
  FakeCore core;
  platform::set_env_overlay("PYTHONPATH", "/inherited");
  auto cmd = adapter_command(core.location());
  platform::clear_env_overlay();
  EXPECT_EQ(cmd.env_value("PYTHONPATH"), core.dir().string() + ":/inherited");
  EXPECT_THAT(cmd.arguments(), ::testing::ElementsAre("-X", "utf8", "-u", "-m", "acp_adapter.entry"));
}

TEST_F(AcpClientTest, AnswersOutOfOrderReachTheirOwnRequests) {
  FakeCore core(R"({"steps": [{"read": 3}, {"reply": 2, "result": {"n": 3}}, {"reply": 0, "result": {"n": 1}},
                                 {"reply": 1, "result": {"n": 2}}]})");
  auto [client, events] = spawn(core);
  auto results = block_on(ex(), [](std::shared_ptr<AcpClient> c) -> rt::Task<std::vector<Result<Json>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<Result<Json>>> futures;
    for (int i = 1; i <= 3; ++i) {
      auto p = std::make_shared<std::promise<Result<Json>>>();
      futures.push_back(p->get_future());
      rt::spawn(ex, request_into(c, "m", ordered_json{{"i", i}}, p));
    }
    std::vector<Result<Json>> out;
    for (auto& f : futures) out.push_back(co_await rt::run_blocking([&f] { return f.get(); }));
    co_return out;
  }(client));
  // Which request got which id depends on write order; each answer carries the params of its own request.
  std::set<int> got;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    got.insert((*r)["n"].get<int>());
  }
  EXPECT_EQ(got, (std::set<int>{1, 2, 3}));
  auto lines = core.input_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    // Request k (by arrival) was answered with n = k + 1 after reordering: check by id.
    const auto id = Json::parse(lines[k])["id"].get<int>();
    EXPECT_EQ(id, static_cast<int>(k + 1));
  }
  client.reset();
  drain(events);
}

TEST_F(AcpClientTest, DeadlinesForEveryMethodButThePrompt) {
  // The first answer comes after its request gave up (dropped); the prompt's answer comes after the deadline.
  FakeCore core(R"({"steps": [{"read": 2}, {"reply": 0, "result": {"late": true}}, {"sleep": 0.3},
                                 {"reply": 1, "result": {"stopReason": "end_turn"}}]})");
  auto [client, events] = spawn(core, AcpClientOptions{100ms});
  auto timed_out = request(client, "session/new");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "request timed out after 180s");
  EXPECT_EQ(client->pending()->size_unlocked(), 0u);  // the request that gave up left no slot behind
  // The prompt outlives the (tiny) deadline and gets its answer.
  auto prompt = request(client, "session/prompt", ordered_json{{"sessionId", "s"}});
  ASSERT_TRUE(prompt) << prompt.error().text();
  EXPECT_EQ((*prompt)["stopReason"], "end_turn");
  // The client carries on after both.
  ASSERT_TRUE(request(client, "after"));
  EXPECT_EQ(client->pending()->size_unlocked(), 0u);
  client.reset();
  drain(events);
}

TEST_F(AcpClientTest, ErrorAnswersAndResultConversion) {
  FakeCore core(R"({"steps": [
      {"read": 1}, {"reply": 0, "error": {"code": -32000, "message": "boom", "data": {"detail": " why "}}},
      {"read": 1}, {"reply": 1, "result": {"a": 1}, "error": {"code": 5, "message": "both"}},
      {"read": 1}, {"reply": 2}]})");
  auto [client, events] = spawn(core);
  auto err = request(client, "session/new");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "ACP error -32000: boom: why");
  auto both = request(client, "session/new");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "ACP error 5: both");
  // An answer without a result is null, which a record refuses.
  auto typed = block_on(ex(), send_request<core::acp_status::Ready>(client, "session/new", ordered_json::object()));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "deserialize response");
  client.reset();
  drain(events);
}

TEST_F(AcpClientTest, MalformedLinesAreSkippedAndReadingGoesOn) {
  FakeCore core(R"({"steps": [
      {"read": 1},
      {"raw": "   "}, {"raw": "\r"}, {"raw": "{}"}, {"raw": "not json"},
      {"reply": 0, "raw": "{\"id\":\"{id}\",\"result\":1}"},
      {"raw": "{\"id\":-1,\"result\":1}"},
      {"reply": 0, "raw": "{\"id\":{id},\"id\":{id},\"result\":\"dup\"}"},
      {"reply": 0, "raw": "{\"id\":{id},\"error\":{\"code\":1}}"},
      {"reply": 0, "raw": "{\"id\":{id},\"result\":\"trailing\"} x"},
      {"raw": "{\"id\":null,\"method\":\"note\",\"params\":[1]}"},
      {"raw": "{\"id\":null}"},
      {"reply": 0, "raw": "{\"id\":{id},\"result\":\"good\"}\r"},
      {"reply": 0, "result": "again"}]})");
  auto [client, events] = spawn(core);
  auto r = request(client, "m");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "good");
  client.reset();
  auto all = drain(events);
  auto notes = notifications(all);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].method, "note");
  EXPECT_EQ(notes[0].params, Json::parse("[1]"));
  EXPECT_EQ(notes[0].session_id, std::nullopt);
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Without the fixture's runtime: the copy is forked while no thread of ours but the forking one runs.
TEST(AcpClientBigLines, TenMegabyteLinesPassThroughAndABadOneIsLoggedShortened) {
  platform::ignore_sigpipe();
  constexpr std::size_t kBytes = 10 * 1024 * 1024;
  FakeCore core(R"({"steps": [{"read": 1},
      {"big_line": {"bytes": 10485760, "json": true}},
      {"big_line": {"bytes": 10485760, "json": false}},
      {"reply": 0, "result": "after"}]})");
  // In a copy of the process, whose logger writes to a folder of the test's.
  const std::string log = tovik::testing::run_forked_logged(core.dir() / "logs", [&] {
    rt::Runtime own{rt::RuntimeOptions{2, 2}};
    auto spawned = block_on(own.executor(), spawn_acp_adapter(core.location()));
    ASSERT_TRUE(spawned) << spawned.error().text();
    auto r = block_on(own.executor(), send_request_value(spawned->client, "m", ordered_json::object()));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "after");  // reading went on behind both lines
    spawned->client.reset();
    auto all = block_on(own.executor(), [](rt::mpsc::Receiver<AcpEvent>& rx) -> rt::Task<std::vector<AcpEvent>> {
      std::vector<AcpEvent> out;
      while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
      co_return out;
    }(spawned->events));
    auto notes = notifications(all);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].method, "session/update");
    EXPECT_EQ(notes[0].session_id, "big");
    const auto& text = notes[0].params["update"]["text"].get_ref<const std::string&>();
    EXPECT_GT(text.size(), kBytes - 100);
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
  });
  EXPECT_EQ(count_of(log, "bad ACP line"), 1u);
  EXPECT_EQ(count_of(log, "xxx\xE2\x80\xA6 (10485760 bytes)\""), 1u);
  EXPECT_LT(log.size(), 16u * 1024) << "the bad line is logged whole";
  EXPECT_TRUE(core::valid_utf8(log));
}

// The reader hands the notifications of one read to the pump together; an answer among them still finds the ones
// read before it queued.
TEST_F(AcpClientTest, CollectedNotificationsAreQueuedBeforeTheAnswerBehindThem) {
  auto methods = block_on(ex(), []() -> rt::Task<std::vector<std::string>> {
    PendingRequests pending;
    auto [tx, rx] = rt::mpsc::unbounded<AcpEvent>();
    EventProgress progress;
    auto reply = co_await pending.insert(4);
    std::vector<AcpEvent> batch;
    co_await route_adapter_line(R"({"method":"a"})", pending, tx, &progress, &batch);
    co_await route_adapter_line(R"({"method":"b"})", pending, tx, &progress, &batch);
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_FALSE(rx.try_recv());
    co_await route_adapter_line(R"({"id":4,"result":1})", pending, tx, &progress, &batch);
    EXPECT_TRUE(batch.empty());
    std::vector<std::string> out;
    while (auto e = rx.try_recv())
      for (const auto& n : notifications({*e})) out.push_back(n.method);
    auto answer = co_await reply.recv();
    EXPECT_TRUE(answer && *answer && **answer == 1);
    co_return out;
  }());
  EXPECT_EQ(methods, (std::vector<std::string>{"a", "b"}));
}

// A pump that has ended emits nothing more: an answer does not wait for it.
TEST_F(AcpClientTest, AnAnswerDoesNotWaitForAPumpThatEnded) {
  block_on(ex(), []() -> rt::Task<void> {
    EventProgress progress;
    progress.queued(5);
    progress.emitted();
    progress.ended();
    co_await progress.caught_up(std::chrono::hours(1));  // would wait an hour if the end were not seen
  }());
}

namespace {
rt::Task<void> wait_caught_up(EventProgress* progress, std::atomic<int>* outcome) {
  outcome->store(co_await progress->caught_up(std::chrono::milliseconds(1)) ? 1 : 0);
}
}  // namespace

// One notification of many megabytes keeps the pump busy for seconds before it counts as emitted: an answer waits
// for it however long that takes, and gives up only on a pump that has taken nothing for the whole limit.
TEST_F(AcpClientTest, AnAnswerWaitsForAPumpBusyWithALongNotificationButNotForAnIdleOne) {
  block_on(ex(), []() -> rt::Task<void> {
    EventProgress busy;
    busy.queued();
    busy.working(true);
    std::atomic<int> outcome{-1};
    rt::spawn(co_await boost::asio::this_coro::executor, wait_caught_up(&busy, &outcome));
    co_await rt::sleep_for(std::chrono::milliseconds(100));  // a hundred stall limits with nothing emitted
    EXPECT_EQ(outcome.load(), -1);
    busy.emitted();
    busy.working(false);
    while (outcome.load() == -1) co_await rt::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(outcome.load(), 1);

    EventProgress idle;  // notifications queued, but the pump never takes them
    idle.queued();
    EXPECT_FALSE(co_await idle.caught_up(std::chrono::milliseconds(1)));
  }());
}

TEST_F(AcpClientTest, AFloodOfNotificationsReachesThePageInOrderBeforeTheAnswerBehindIt) {
  constexpr int kCount = 3000;
  FakeCore core(R"({"steps": [{"read": 1},
      {"notify": "session/update", "params": {"sessionId": "s1", "update": {"sessionUpdate": "agent_message_chunk"}},
       "count": 3000, "numbered": true},
      {"reply": 0, "result": {"stopReason": "end_turn"}}]})");
  WaitingShell shell;
  auto state = make_state();
  auto [client, events] = spawn(core);
  auto done = pump(shell, std::move(events), state, client);
  ASSERT_TRUE(request(client, "session/prompt", ordered_json{{"sessionId", "s1"}}));
  ASSERT_TRUE(shell.wait_for_count(kCount));
  auto evs = shell.events();
  for (int k = 0; k < kCount; ++k) {
    ASSERT_EQ(evs[k].event, "acp:session-update:s1");
    ASSERT_EQ(evs[k].payload["type"], "agent_message_chunk");
    ASSERT_EQ(Json::parse(evs[k].payload["rawJson"].get<std::string>())["seq"], k);
  }
  client.reset();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(shell.statuses().empty());  // not installed: an intentional stop
}

TEST_F(AcpClientTest, EndOfOutputAndExitReasons) {
  struct Case {
    const char* scenario;
    std::vector<std::string> reasons;
  } cases[] = {
      {R"({"steps": [{"close_stdout": true}, {"exit": 3}]})", {"stdout closed", "exit exit code: 3"}},
      {R"({"steps": [{"kill": true}]})", {"stdout closed", "exit signal: 9 (SIGKILL)"}},
  };
  for (const auto& c : cases) {
    FakeCore core(c.scenario);
    auto [client, events] = spawn(core);
    EXPECT_THAT(closed_reasons(drain(events)), ::testing::UnorderedElementsAreArray(c.reasons)) << c.scenario;
  }
}

TEST_F(AcpClientTest, OutputThatIsNotUtf8EndsTheReaderWhileTheAdapterRuns) {
  FakeCore core(R"({"steps": [{"raw_hex": "7b7dff0a"}], "then": "hang"})");
  auto [client, events] = spawn(core);
  auto first = block_on(ex(), events.recv());
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<acp_event::Closed>(*first));
  EXPECT_EQ(std::get<acp_event::Closed>(*first).reason, "stdout closed");
  client.reset();  // the adapter still reads its input; closing it ends it
  auto rest = drain(events);
  EXPECT_THAT(closed_reasons(rest), ::testing::ElementsAre(::testing::StartsWith("exit ")));
  EXPECT_TRUE(notifications(rest).empty());
}

TEST_F(AcpClientTest, EveryWaitingRequestFailsAtOnceWhenTheAdapterDies) {
  // The deadline of the other request is far beyond the test's patience: only the end of the output can end it.
  FakeCore core(R"({"steps": [{"read": 2}, {"exit": 1}]})");
  auto [client, events] = spawn(core, AcpClientOptions{kPatience * 10});
  auto prompt_done = std::make_shared<std::promise<Result<Json>>>();
  auto other_done = std::make_shared<std::promise<Result<Json>>>();
  auto prompt_answer = prompt_done->get_future();
  auto other_answer = other_done->get_future();
  rt::spawn(ex(), request_into(client, "session/new", ordered_json::object(), other_done));
  rt::spawn(ex(), request_into(client, "session/prompt", ordered_json{{"sessionId", "s"}}, prompt_done));
  ASSERT_EQ(prompt_answer.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(other_answer.wait_for(kPatience), std::future_status::ready);
  // Each says how the adapter ended.
  for (auto r : {prompt_answer.get(), other_answer.get()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "The agent exited (exit code 1).");
  }
  // A request sent after the output ended does not wait either, and is not written.
  for (const char* method : {"session/prompt", "session/new"}) {
    auto late = request(client, method, ordered_json{{"sessionId", "s"}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "The agent exited (exit code 1).") << method;
  }
  EXPECT_EQ(core.input_lines().size(), 2u);
  client.reset();
  drain(events);
}

TEST_F(AcpClientTest, RequestsOfTheAdapterAreAnsweredWithTheirOwnIdsAndNeverAnswerOurs) {
  // The adapter numbers its own requests: the first reuses the id of our waiting prompt. A permission request is
  // answered as not granted; the methods we do not serve are refused.
  FakeCore core(R"({"steps": [
      {"read": 1},
      {"request": "session/request_permission", "id_of": 0,
       "params": {"sessionId": "s", "toolCall": {"toolCallId": "t1", "title": "Write notes.md"},
                  "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"}]}},
      {"request": "fs/read_text_file", "id": "7", "params": {"path": "/etc/hostname"}},
      {"request": "x/negative", "id": -1},
      {"read": 3},
      {"reply": 0, "result": {"stopReason": "end_turn"}}]})");
  auto [client, events] = spawn(core);
  auto prompt = request(client, "session/prompt", ordered_json{{"sessionId", "s"}});
  ASSERT_TRUE(prompt) << prompt.error().text();
  EXPECT_EQ((*prompt)["stopReason"], "end_turn");
  client.reset();
  auto all = drain(events);
  // The permission request is passed on for the page to show, with its session and tool call; the refused
  // requests are not.
  auto told = notifications(all);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].method, "session/request_permission");
  EXPECT_EQ(told[0].session_id, "s");
  EXPECT_EQ(told[0].params["toolCall"]["title"], "Write notes.md");
  EXPECT_EQ(session_update_topic(told[0].method, told[0].params), "permission_request");

  auto lines = core.input_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Json::parse(lines[0])["method"], "session/prompt");
  // Each answer is one whole line; the three are written as their requests are read, in any order.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ::testing::UnorderedElementsAre(
                  R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"cancelled"}}})",
                  R"({"jsonrpc":"2.0","id":"7","error":{"code":-32601,"message":"Method not found"}})",
                  R"({"jsonrpc":"2.0","id":-1,"error":{"code":-32601,"message":"Method not found"}})"));
}

// --- The event pump's end-of-adapter decisions, the slot and the commands. ---

TEST_F(AcpClientTest, AdapterEndDuringStartupSetsTheStartupError) {
  // A log folder of its own: no other adapter writes into this one's error output.
  tovik::testing::TempDir logs;
  tovik::testing::ScopedEnv env;
  env.set(log::kLogDirVariable, logs.path().string());
  FakeCore core(R"({"steps": [{"stderr": "starting"}, {"stderr": "ImportError: no module named x"}, {"exit": 2}]})");
  WaitingShell shell;
  auto state = make_state();
  auto [client, events] = spawn(core);
  put(*state, client, false);  // in its handshake
  auto done = pump(shell, std::move(events), state, client);
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  auto statuses = shell.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["kind"], "error");
  // Its exit code and the last line it wrote to its error output, whichever observer saw the end first.
  EXPECT_EQ(statuses[0]["message"],
            "The agent exited (exit code 2). Its last error output: ImportError: no module named x");
  EXPECT_EQ(installed(*state), nullptr);
}

TEST_F(AcpClientTest, UnexpectedEndOfTheInstalledAdapterEmptiesTheSlot) {
  FakeCore core(R"({"steps": [{"read": 1}, {"exit": 1}]})");
  WaitingShell shell;
  auto state = make_state();
  auto [client, events] = spawn(core);
  put(*state, client);
  auto done = pump(shell, std::move(events), state, client);
  ASSERT_TRUE(block_on(ex(), send_notification(client, "go", nullptr)));
  client.reset();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(installed(*state), nullptr);
  auto statuses = shell.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["kind"], "error");
  EXPECT_EQ(statuses[0]["message"], "The agent exited (exit code 1).");
  EXPECT_EQ(tovik::json::to_json(block_on(ex(), state->acp_status.get())), statuses[0]);
  auto missing = block_on(ex(), current_acp_client(*state));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "ACP adapter not started \xE2\x80\x94 call acp_start first");
  EXPECT_EQ(std::string(kAdapterNotStarted).size(), 48u);
}

TEST_F(AcpClientTest, EveryUpdateWrittenBeforeTheExitReachesThePageBeforeTheEnd) {
  // The adapter writes its updates and exits at once: its exit can be seen before its last lines are read. The
  // runs of a case go ten at a time, each adapter with its own pump, shell and state.
  struct Case {
    int updates;
    int runs;
  } cases[] = {{0, 2}, {1, 10}, {100, 50}, {10000, 1}};
  const Json update = {
      {"sessionId", "s"},
      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "w"}}}}}};
  struct Run {
    std::unique_ptr<FakeCore> core;
    std::unique_ptr<WaitingShell> shell = std::make_unique<WaitingShell>();
    std::future<void> done;
  };
  for (const auto& c : cases) {
    const Json scenario = {
        {"steps",
         Json::array({{{"notify", "session/update"}, {"params", update}, {"count", c.updates}, {"numbered", true}},
                      {{"exit", 0}}})}};
    for (int first = 0; first < c.runs; first += 10) {
      std::vector<Run> runs(std::min(10, c.runs - first));
      for (auto& r : runs) {
        r.core = std::make_unique<FakeCore>(scenario);
        auto state = make_state();
        auto [client, events] = spawn(*r.core);
        put(*state, client);
        r.done = pump(*r.shell, std::move(events), state, client);
      }
      for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << c.updates << " updates, run " << first + k);
        ASSERT_EQ(runs[k].done.wait_for(kPatience), std::future_status::ready);
        const auto all = runs[k].shell->events();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().event, "acp:status");
        EXPECT_EQ(all.back().payload["message"], "The agent exited (exit code 0).");
        int seq = 0;
        for (const auto& e : all) {
          if (e.event != "acp:session-update:s") continue;
          if (Json::parse(e.payload["rawJson"].get<std::string>())["seq"] != seq) break;
          ++seq;
        }
        ASSERT_EQ(seq, c.updates);
        EXPECT_EQ(all.size(), static_cast<std::size_t>(c.updates) + 1);
      }
    }
  }
}

TEST_F(AcpClientTest, ASupersededAdapterEndsWithoutTouchingTheStatus) {
  FakeCore core;
  FakeCore other;
  WaitingShell shell;
  auto state = make_state();
  auto [client, events] = spawn(core);
  auto [newer, newer_events] = spawn(other);
  put(*state, newer);
  auto done = pump(shell, std::move(events), state, client);
  client.reset();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(shell.statuses().empty());
  EXPECT_EQ(installed(*state), newer);
  block_on(ex(), stop_acp_adapter(shell, *state));
  newer.reset();
  drain(newer_events);
}

Result<ordered_json> run_command(rt::Executor ex, WaitingShell& shell, std::string_view name) {
  command::CommandCall call{&shell, shell::Invocation{}, app::find_command(name)};
  call.inv.command = std::string(name);
  call.inv.args = ordered_json::object();
  if (name == "acp_stop") return block_on(ex, acp_stop_command(call));
  return block_on(ex, acp_status_command(call));
}

TEST_F(AcpClientTest, StatusAndStopCommands) {
  WaitingShell shell;
  auto state = make_state();
  shell.managed().manage(state);
  auto idle = ordered_json{{"kind", "idle"}};
  EXPECT_EQ(*run_command(ex(), shell, "acp_status"), idle);
  // Stop twice without an adapter: both answer null and emit idle.
  EXPECT_EQ(*run_command(ex(), shell, "acp_stop"), nullptr);
  EXPECT_EQ(*run_command(ex(), shell, "acp_stop"), nullptr);
  EXPECT_EQ(shell.statuses(), (std::vector<ordered_json>{idle, idle}));
  block_on(ex(), state->acp_status.set(core::acp_status::Ready{"fake-agent", "0.1"}));
  EXPECT_EQ(run_command(ex(), shell, "acp_status")->dump(),
            R"({"kind":"ready","agentName":"fake-agent","agentVersion":"0.1"})");
}

TEST_F(AcpClientTest, StopFailsTheRequestsInFlightThenTheAdapterEnds) {
  FakeCore core(R"({"steps": [{"read": 1}], "then": "hang"})");
  WaitingShell shell;
  auto state = make_state();
  shell.managed().manage(state);
  auto [client, events] = spawn(core);
  put(*state, client);
  auto done = pump(shell, std::move(events), state, client);
  std::weak_ptr<AcpClient> watch = client;

  auto held = block_on(ex(), current_acp_client(*state));
  ASSERT_TRUE(held);
  auto answered = std::make_shared<std::promise<Result<Json>>>();
  auto prompt = answered->get_future();
  rt::spawn(ex(), request_into(std::move(*held), "session/prompt", ordered_json{{"sessionId", "s"}}, answered));
  client.reset();

  EXPECT_EQ(*run_command(ex(), shell, "acp_stop"), nullptr);
  EXPECT_EQ(installed(*state), nullptr);
  // The prompt does not wait for an adapter that is being stopped.
  ASSERT_EQ(prompt.wait_for(kPatience), std::future_status::ready);
  auto r = prompt.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The agent was stopped.");
  // With the last holder gone the adapter's input closes and it ends; an intentional stop leaves the status idle.
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(shell.statuses(), (std::vector<ordered_json>{{{"kind", "idle"}}}));
  EXPECT_EQ(watch.lock(), nullptr);
}

TEST_F(AcpClientTest, StopEndsAnAdapterThatIgnoresItsClosedInputAndLeavesNoProcess) {
  struct Case {
    const char* scenario;
    const char* exit;
  } cases[] = {
      {R"({"steps": [{"read": 1}, {"notify": "busy"}, {"sleep": 3600}]})", "exit signal: 15 (SIGTERM)"},
      {R"({"steps": [{"ignore_sigterm": true}, {"read": 1}, {"notify": "busy"}, {"sleep": 3600}]})",
       "exit signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    FakeCore core(c.scenario);
    WaitingShell shell;
    auto state = make_state();
    AcpClientOptions options;
    options.terminate_after = 50ms;
    options.kill_after = 50ms;
    auto [client, events] = spawn(core, options);
    put(*state, client);
    auto answered = std::make_shared<std::promise<Result<Json>>>();
    auto prompt = answered->get_future();
    rt::spawn(ex(), request_into(client, "session/prompt", ordered_json{{"sessionId", "s"}}, answered));
    client.reset();
    // The adapter is in its turn once it says so.
    auto busy = block_on(ex(), events.recv());
    ASSERT_TRUE(busy && std::holds_alternative<acp_event::NotificationLine>(*busy)) << c.scenario;

    block_on(ex(), stop_acp_adapter(shell, *state));
    ASSERT_EQ(prompt.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(prompt.get().error().text(), "The agent was stopped.");
    // The exit watcher still reports the exit, which the signal caused.
    EXPECT_THAT(closed_reasons(drain(events)), ::testing::UnorderedElementsAre("stdout closed", c.exit)) << c.scenario;
    // The adapter led its own process group: nothing of it is left.
    const auto pid = core.record().front()["pid"].get<pid_t>();
    errno = 0;
    EXPECT_EQ(::kill(-pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace tovik::acp
