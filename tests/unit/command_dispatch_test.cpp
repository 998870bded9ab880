/*
 * Drives the command layer as a page would: an invocation goes into a headless shell whose
 * dispatcher is invoke_handler, and the answer comes back through a callback. Harness turns that
 * callback into a future, so a test can either pump the shell until the answer is there or look at
 * the future straight after the dispatch. The last test uses a shell of its own and checks the
 * shared record of long operations, changing it directly and reading it back through a command.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <optional>

#include "app/commands.h"
#include "shell/headless/headless_shell.h"
#include "state/operations.h"
#include "support/page_call.h"
#include "support/pumped_shell.h"

namespace tovik::app {
namespace {

using tovik::testing::PumpedShell;

struct Harness {
  PumpedShell shell;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});

  Harness() {
    shell.add_window("main", true);
    shell.set_dispatcher(invoke_handler);
    shell.managed().manage(runtime);
  }
  // The destructor body runs before the members are destroyed, so the runtime is shut down while
  // the shell, which the answer callbacks reach through this, still exists.
  ~Harness() { runtime->shutdown(); }

  // Dispatches and answers a future of the answer.
  std::future<Result<nlohmann::ordered_json>> dispatch(const std::string& command, nlohmann::ordered_json args) {
    // The promise is shared because the callback may run after dispatch has returned; the copy in
    // the lambda keeps it alive until then.
    auto promise = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    auto fut = promise->get_future();
    shell::Invocation inv;
    inv.window = "main";
    inv.command = command;
    inv.args = std::move(args);
    shell.invoke(std::move(inv), [this, promise](Result<nlohmann::ordered_json> r) {
      // The promise is set before answered() is called, so a predicate checked after that call
      // already finds the future ready.
      promise->set_value(std::move(r));
      shell.answered();
    });
    return fut;
  }

  Result<nlohmann::ordered_json> call(const std::string& command,
                                      nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    auto answer = dispatch(command, std::move(args));
    // The zero-second wait only polls the future, so the pump keeps running between checks; a
    // blocking get() here would stop an answer that needs the pump.
    shell.pump_until([&answer] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return answer.get();
  }
};

TEST(CommandDispatch, EveryCommandIsFoundAndAnswers) {
  Harness h;
  for (const auto& spec : command_specs()) {
    // No arguments are passed, so a command that needs one fails while reading it and still proves
    // that its name was found.
    auto r = h.call(std::string(spec.name));
    if (r) continue;  // a built command that needs no argument
    // The search is case-sensitive: "Command x not found" begins with a capital, while "command x
    // missing required key" does not and passes.
    EXPECT_EQ(r.error().text().find("Command "), std::string::npos) << spec.name << ": " << r.error().text();
  }
}

TEST(CommandDispatch, UnknownNamesAreNotFoundWithTheNameAsSent) {
  Harness h;
  // The names differ from a real one by case, hyphen or trailing space, or are empty. Each is
  // echoed unchanged, so the empty name gives two spaces in a row: "Command  not found".
  for (const char* name : {"no_such_command", "ACP_STOP", "acp-stop", "acp_stop ", "", "app"}) {
    auto r = h.call(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), std::string("Command ") + name + " not found");
  }
}

TEST(CommandDispatch, AppPlatformNamesTheSystem) {
  Harness h;
  auto r = h.call("app_platform", {{"ignored", 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "linux");
}

TEST(CommandDispatch, ArgumentsAreReadBeforeTheCommandRuns) {
  Harness h;
  struct Row {
    const char* command;
    const char* args;
    const char* error;
  };
  const Row rows[] = {
      {"shell_show_item_in_folder", R"({})", "command shell_show_item_in_folder missing required key path"},
      {"write_clipboard", R"({"text": 1})",
       "invalid args `text` for command `write_clipboard`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& r : rows) {
    auto answer = h.call(r.command, nlohmann::ordered_json::parse(r.args));
    ASSERT_FALSE(answer) << r.command;
    EXPECT_EQ(answer.error().text(), r.error);
  }
}

rt::Task<void> hold_worker(std::latch& held, std::latch& release) {
  held.count_down();
  release.wait();
  co_return;
}

TEST(CommandDispatch, AsynchronousDispatchReturnsBeforeItsTaskRuns) {
  Harness h;
  // Hold both workers so that nothing of the task can run until the dispatch has returned.
  std::latch release(1);
  std::latch held(2);
  // Each task counts held down once and then blocks its worker on release. With held starting at
  // 2, the wait below ends when both are blocked.
  for (int i = 0; i < 2; ++i) h.runtime->spawn(hold_worker(held, release));
  held.wait();
  auto answer = h.dispatch("acp_cancel", nlohmann::ordered_json::object());
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.count_down();
  // Nothing pumps the shell here, so this get() relies on a worker to run the task and deliver the
  // answer once release is open.
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "command acp_cancel missing required key sessionId");
}

TEST(CommandDispatch, SynchronousCommandsAnswerInsideTheDispatch) {
  Harness h;
  auto answer = h.dispatch("write_clipboard", nlohmann::ordered_json::object());
  // The future is ready without any pumping or waiting, which holds only if the callback ran
  // within invoke itself.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answer.get().error().text(), "command write_clipboard missing required key text");
}

TEST(CommandDispatch, AResultThatIsNotJsonFails) {
  // The byte 0xff cannot occur in UTF-8, so the string cannot be serialized. The error keeps the
  // library's explanation but drops its "[json.exception" prefix.
  auto r = answer_of(nlohmann::ordered_json(std::string("\xff\xfe", 2)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid UTF-8 byte"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos);
  EXPECT_EQ(*answer_of(nlohmann::ordered_json({{"a", 1}})), nlohmann::ordered_json({{"a", 1}}));
}

TEST(CommandDispatch, StateNotManagedNamesTheFieldAndCommand) {
  shell::HeadlessShell s;
  shell::Invocation inv;
  inv.command = "gateway_api_key";
  command::CommandArgs args("gateway_api_key", inv);
  // A type local to this test cannot have been managed by anybody, so the lookup is bound to fail.
  struct Missing {};
  auto r = args.state<Missing>(s, "state");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "state not managed for field `state` on command `gateway_api_key`. You must call `.manage()` before "
            "using this command");
}

// The record of long operations a page loaded again after its web process ended reads through
// operations_under_way: each one running with its latest progress, then its outcome.
TEST(Operations, RunningWithLatestProgressThenOutcomeThroughTheCommand) {
  shell::HeadlessShell shell;
  shell.add_window("main", true);
  shell.set_dispatcher(invoke_handler);
  auto ops = state::operations(shell);
  EXPECT_EQ(ops, state::operations(shell));  // one record per shell
  auto listed = [&] {
    auto r = tovik::testing::page_call(shell, "operations_under_way");
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->dump() : std::string();
  };
  EXPECT_EQ(listed(), "[]");

  auto first = state::Operations::begin(ops, state::kAgentApplyOperation, "demo");
  // A second apply of the same agent waits for the first: progress belongs to the first.
  auto second = state::Operations::begin(ops, state::kAgentApplyOperation, "demo");
  // The optional lets the test destroy this handle at a chosen moment, without an end() call.
  std::optional<state::Operations::Running> download(
      state::Operations::begin(ops, state::kUpdateDownloadOperation, "http://u/x.bin"));
  ops->progress(state::kAgentApplyOperation, "demo", {{"agentId", "demo"}, {"phase", "download"}, {"percent", 10}});
  ops->progress(state::kAgentApplyOperation, "demo", {{"agentId", "demo"}, {"phase", "download"}, {"percent", 40}});
  // No operation is running for the subject "other", so this progress is dropped and changes none
  // of the three entries.
  ops->progress(state::kAgentApplyOperation, "other", {{"percent", 99}});
  EXPECT_EQ(
      listed(),
      R"([{"id":1,"kind":"agent-apply","subject":"demo","progress":{"agentId":"demo","phase":"download","percent":40},"outcome":null},)"
      R"({"id":2,"kind":"agent-apply","subject":"demo","progress":null,"outcome":null},)"
      R"({"id":3,"kind":"update-download","subject":"http://u/x.bin","progress":null,"outcome":null}])");

  first.end(nlohmann::ordered_json{{"applied", true}});
  // An outcome is final: id 1 keeps {"applied":true} although a failure is reported afterwards.
  first.end(fail("ignored: the first outcome stays"));
  ops->progress(state::kAgentApplyOperation, "demo", {{"percent", 5}});  // now the second's
  second.end(fail("sha512 mismatch"));
  download.reset();  // gone without an answer
  EXPECT_EQ(
      listed(),
      R"([{"id":1,"kind":"agent-apply","subject":"demo","progress":{"agentId":"demo","phase":"download","percent":40},"outcome":{"ok":{"applied":true}}},)"
      R"({"id":2,"kind":"agent-apply","subject":"demo","progress":{"percent":5},"outcome":{"error":"sha512 mismatch"}},)"
      R"({"id":3,"kind":"update-download","subject":"http://u/x.bin","progress":null,"outcome":{"error":"The operation ended without an answer."}}])");

  // A new apply of the agent replaces its ended ones; the other kind's stays.
  auto third = state::Operations::begin(ops, state::kAgentApplyOperation, "demo");
  // Beginning id 4 removes ids 1 and 2, which have the same kind and subject and have ended. Ids
  // are not reused, and the new entry starts with neither progress nor outcome.
  EXPECT_EQ(
      listed(),
      R"([{"id":3,"kind":"update-download","subject":"http://u/x.bin","progress":null,"outcome":{"error":"The operation ended without an answer."}},)"
      R"({"id":4,"kind":"agent-apply","subject":"demo","progress":null,"outcome":null}])");
}

}  // namespace
}  // namespace tovik::app
