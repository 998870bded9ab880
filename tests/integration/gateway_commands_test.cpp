// The page's gateway commands through the dispatcher, and the stop of every child, against the stand-in gateway
// and the stand-in ACP adapter on ephemeral loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/client.h"
#include "acp/client_slot.h"
#include "app/commands.h"
#include "children/child_env.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "gateway/commands.h"
#include "gateway/status.h"
#include "gateway/stop_all.h"
#include "gateway/supervisor.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/page_call.h"
#include "support/quick_gateway.h"

namespace tovik::gateway {
namespace {

namespace fs = std::filesystem;
namespace gs = core::gateway_status;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovik::testing::slurp;
using tovik::testing::TempDir;

using tovik::testing::eventually;
using tovik::testing::free_port;
using tovik::testing::process_alive;

// A foreign program listening on a loopback port: answers any GET with a body that is not a gateway's.
struct ForeignHolder {
  // Spawned with kill_on_drop, so a holder that a test leaves running ends when this struct goes
  // out of scope.
  platform::Child child;
  // The write end of the program's stdin, taken out of the child and kept here so that it stays
  // open as long as the holder lives.
  platform::UniqueFd in;
  std::uint16_t port = 0;

  // On host: "127.0.0.1", or "::" (dual-stack, holding 127.0.0.1:port as well).
  static ForeignHolder start(const char* host = "127.0.0.1") {
    // The script gets "0" for its port and reports the one it took in a first output line such as
    // "port 40123". Reading that line makes start wait until the port is known, so callers can put
    // it straight into the settings.
    platform::Command cmd(tovik::testing::python());
    cmd.arg((tovik::testing::fixtures_dir() / "health_server.py").string()).args({"not-a-gateway", "200", "0", host});
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    auto spawned = platform::spawn(std::move(cmd));
    EXPECT_TRUE(spawned);
    auto out = spawned->take_stdout();
    unsigned port = 0;
    EXPECT_EQ(std::sscanf(tovik::testing::read_line(out.get()).c_str(), "port %u", &port), 1);
    auto in = spawned->take_stdin();
    return ForeignHolder{std::move(*spawned), std::move(in), static_cast<std::uint16_t>(port)};
  }
};

// Drives the commands by two routes: call() goes through the dispatcher as the page does, while
// run() executes a supervisor coroutine directly. Both work on the same state_, and what they emit
// collects in shell_.events() for the whole test, so the expected lists and counts include events
// from earlier steps.
class GatewayCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The sandbox home has to be in place before SetUp builds an AppState. With SIGPIPE ignored, a
    // write to a child that has already ended comes back as an error instead of ending the test
    // process.
    tovik::testing::use_sandbox_home();
    platform::ignore_sigpipe();
  }

  void SetUp() override {
    core_ = dir_.path() / "core";
    tovik::testing::make_fake_core(core_, /*with_adapter=*/true);
    // The key holds a two-byte UTF-8 character, so the key test also covers text outside ASCII.
    // The escape \xA9 stops at the following "y", which is not a hex digit.
    state_ = std::make_shared<state::AppState>(dir_.path(), core_, dir_.path() / "sales", dir_.path() / "db",
                                               "k\xC3\xA9y-0123456789", std::nullopt);
    tovik::testing::use_quick_gateway(settings_->gateway);
    settings_->force_start_port_wait = 5s;
    // The command handlers look up their state, settings and runtime among these managed values; a
    // shell without the state answers "state not managed". The settings are shared with the
    // fixture, so a port changed later in a test is the one the next command uses.
    shell_.managed().manage(state_);
    shell_.managed().manage(settings_);
    shell_.managed().manage(runtime_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  // Goes through the ordinary stop, which also works when no gateway was started, and needs the
  // runtime, so it has to happen before the members are destroyed.
  void TearDown() override { run(stop_gateway_child(shell_, *state_)); }

  // Read afresh at each use, because some tests point the settings at another port after SetUp.
  std::uint16_t port() const { return settings_->gateway.port; }

  Result<ordered_json> call(const std::string& command, ordered_json args = ordered_json::object()) {
    return tovik::testing::page_call(shell_, command, std::move(args));
  }

  // Blocks the test's thread until the coroutine has finished on the runtime's executor, so its
  // effects can be checked on the next line.
  template <typename T>
  T run(rt::Task<T> task) {
    return test::block_on(runtime_->executor(), std::move(task));
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events()) out.push_back(e.event);
    return out;
  }
  // Payloads in the order they were emitted, from the start of the test; stopping a gateway does
  // not clear them.
  std::vector<ordered_json> statuses() {
    std::vector<ordered_json> out;
    for (const auto& e : shell_.events())
      if (e.event == "gateway:status") out.push_back(e.payload);
    return out;
  }
  static ordered_json js(const core::GatewayStatus& s) { return json::to_json(s); }
  // False while no status has been emitted, so it can be polled right after a start. It compares
  // the JSON, which checks the payload's shape along with the kind.
  bool last_status_is(const core::GatewayStatus& s) {
    auto all = statuses();
    return !all.empty() && all.back() == js(s);
  }
  std::vector<std::string> launches() { return tovik::testing::lines_of(slurp(core_ / "launches.log")); }
  // Null when no gateway is stored; tests that read the id straight away call this only after a
  // successful start.
  std::shared_ptr<platform::Child> gateway_child() { return run(state_->gateway_child.get()); }

  TempDir dir_;
  fs::path core_;
  shell::HeadlessShell shell_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<GatewayCommandSettings> settings_ = std::make_shared<GatewayCommandSettings>();
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>(rt::RuntimeOptions{4, 8});
};

TEST_F(GatewayCommandsTest, StatusStartStopAndKey) {
  EXPECT_EQ(*call("gateway_status_cmd"), js(gs::Idle{}));

  // The command answers as soon as the child is launched. Running comes later, as an event from
  // the monitor, which is why the test polls for it.
  auto started = call("gateway_start");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(*started, js(gs::Starting{}));
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{port()}); }));
  EXPECT_EQ(*call("gateway_status_cmd"), js(gs::Running{port()}));
  // A second start only reports the live gateway.
  EXPECT_EQ(*call("gateway_start"), js(gs::Running{port()}));
  EXPECT_EQ(launches().size(), 1u);

  // The pid is read before the stop, because the stop empties the slot it is read from.
  const auto pid = gateway_child()->id();
  EXPECT_EQ(*call("gateway_stop"), nullptr);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(gateway_child(), nullptr);
  EXPECT_EQ(*call("gateway_status_cmd"), js(gs::Idle{}));
  // A stop without a child still answers null and emits idle once.
  EXPECT_EQ(*call("gateway_stop"), nullptr);
  // The two idles come from the two stops. The second start and the status queries add nothing to
  // the list.
  EXPECT_EQ(statuses(), (std::vector{js(gs::Starting{}), js(gs::Running{port()}), js(gs::Idle{}), js(gs::Idle{})}));

  EXPECT_EQ(*call("gateway_api_key"), ordered_json("k\xC3\xA9y-0123456789"));
}

TEST_F(GatewayCommandsTest, BadCallsGetTheDispatcherTexts) {
  EXPECT_EQ(call("gateway_force_start").error().text(), "command gateway_force_start missing required key pid");
  // A pid is unsigned, so -1 fails while the arguments are read, before the command itself runs.
  // Only the start of the text is compared, as the rest is the parser's own wording.
  EXPECT_THAT(call("gateway_force_start", {{"pid", -1}}).error().text(),
              StartsWith("invalid args `pid` for command `gateway_force_start`: "));
  // This shell has the runtime but no AppState, so the lookup of the state is what fails.
  shell::HeadlessShell bare;
  bare.managed().manage(runtime_);
  bare.set_dispatcher(app::invoke_handler);
  shell::Invocation inv;
  inv.command = "gateway_status_cmd";
  inv.args = ordered_json::object();
  std::promise<Result<ordered_json>> answer;
  // The answer arrives through a callback that refers to the local promise. Waiting on the future
  // keeps the promise and the shell alive until the callback has delivered the result.
  bare.invoke(std::move(inv), [&](Result<ordered_json> r) { answer.set_value(std::move(r)); });
  EXPECT_THAT(answer.get_future().get().error().text(), StartsWith("state not managed for field `state`"));
}

TEST_F(GatewayCommandsTest, ForceStartOnAFreePortKillsNothingAndStarts) {
  // The pid does not matter when nobody holds the port. This one lies above the signed 32-bit
  // limit of 2147483647 but below 4294967295, so it also shows that the argument is read as an
  // unsigned 32-bit number.
  auto got = call("gateway_force_start", {{"pid", 4000000000u}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, js(gs::Starting{}));
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{port()}); }));
  EXPECT_EQ(launches().size(), 1u);
}

// Runs once for a holder on the IPv4 loopback address and once for a dual-stack one, since the pid
// behind the port has to be found in both cases.
TEST_F(GatewayCommandsTest, ForceStartEndsTheNamedForeignHolderThenStarts) {
  for (const char* host : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(host);
    auto holder = ForeignHolder::start(host);
    settings_->gateway.port = holder.port;
    // Before: the plain start reports the conflict.
    const auto conflict = call("gateway_start");
    // A conflict is a successful answer that carries its own kind and the holder's pid, not an
    // error. That pid is what the page hands back to gateway_force_start.
    ASSERT_TRUE(conflict);
    EXPECT_EQ((*conflict)["kind"], "conflict");
    EXPECT_EQ((*conflict)["pid"], holder.child.id());

    auto got = call("gateway_force_start", {{"pid", holder.child.id()}});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, js(gs::Starting{}));
    // Nothing else in the test ends the holder, so the return of this wait shows that the command
    // did. It also reaps the process, which is a child of the test.
    auto ended = holder.child.wait();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{holder.port}); }));
    // Exactly one launch: the plain start that met the conflict launched nothing.
    EXPECT_EQ(launches().size(), 1u);
    // The next round needs an empty slot, or its start would only report the gateway still
    // running, and a fresh log, or its launch count would be two.
    run(stop_gateway_child(shell_, *state_));
    fs::remove(core_ / "launches.log");
  }
}

TEST_F(GatewayCommandsTest, ForceStartRefusesWhenAnotherProcessNowHoldsThePort) {
  auto holder = ForeignHolder::start();
  settings_->gateway.port = holder.port;
  // Any pid other than the holder's will do. If the holder is 500, the page names 501, the command
  // finds 500 on the port and refuses, naming 500 in its message.
  const auto stale_pid = holder.child.id() + 1;
  auto got = call("gateway_force_start", {{"pid", stale_pid}});
  ASSERT_FALSE(got);
  // Looked up with the same "unknown" fallback that the expected message relies on when the name
  // cannot be read.
  const auto name = platform::process_image_name(holder.child.id()).value_or("unknown");
  EXPECT_EQ(got.error().text(), fmt::format("port {} is now held by a different process (pid {} \"{}\"); please retry",
                                            holder.port, holder.child.id(), name));
  // The refusal comes before any side effect: the holder lives on, no status is emitted or stored,
  // and nothing is launched.
  EXPECT_TRUE(process_alive(holder.child.id()));
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(*call("gateway_status_cmd"), js(gs::Idle{}));
  EXPECT_FALSE(fs::exists(core_ / "launches.log"));
}

TEST_F(GatewayCommandsTest, ForceStartWhoseKillFailsStartsNothing) {
  // The holder is the test process itself, which the kill refuses to end.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero, so bind picks a free one and getsockname reads it back for the settings.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket listens but the test never accepts, so a client can connect yet gets no reply.
  ASSERT_EQ(::listen(fd.get(), 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  settings_->gateway.port = ntohs(a.sin_port);
  // Keeps the test short: with a holder that never answers, the check for a sibling gateway lasts
  // until its limit.
  settings_->gateway.conflict.sibling_probe_limit = 200ms;

  // Naming the true holder gets past the "different process" refusal and on to the kill, which is
  // the step meant to fail here.
  auto got = call("gateway_force_start", {{"pid", static_cast<std::uint32_t>(::getpid())}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("invoke taskkill: "));
  // The failed kill ends the command before the start, so not even a starting status appears.
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(gateway_child(), nullptr);
  EXPECT_FALSE(fs::exists(core_ / "launches.log"));
}

TEST_F(GatewayCommandsTest, ForceStartOverASiblingGatewayLetsTheNewOneTakeOver) {
  // Launched directly and not through the supervisor, so state_ knows nothing of this gateway and
  // it can only be found by its port.
  platform::Command cmd(core_ / ".venv" / "bin" / "python");
  cmd.args({"-m", "vantor_cli.main", "gateway", "run"}).current_dir(core_);
  cmd.env("API_SERVER_PORT", std::to_string(port())).env("PYTHONPATH", core_.string()).kill_on_drop();
  auto sibling = platform::spawn(std::move(cmd));
  ASSERT_TRUE(sibling);
  const auto pidfile = core_ / fmt::format("fake-gateway-{}.pid", port());
  // The file may exist a moment before its content is written, so the test waits for both.
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && !slurp(pidfile).empty(); }));

  // Whatever pid the page names, a sibling is not ended by the command; the new gateway replaces it.
  auto got = call("gateway_force_start", {{"pid", 4000000000u}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, js(gs::Starting{}));
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{port()}); }));
  // Returns once the old gateway has ended, which shows that the takeover really happened and that
  // two gateways are not left side by side.
  ASSERT_TRUE(sibling->wait());
}

TEST_F(GatewayCommandsTest, RestartStopsThenStartsAndAConflictIsSuccess) {
  ASSERT_TRUE(call("gateway_start"));
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{port()}); }));
  const auto first = gateway_child()->id();
  // Called directly, as a restart has no page command in this test. It returns after the new
  // launch, so running again has to be polled for.
  auto restarted = run(restart_gateway(shell_, state_, settings_->gateway));
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_FALSE(process_alive(first));
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{port()}); }));
  // The single idle between the two runs is the stop half of the restart; the first pid is already
  // dead when the second starting is emitted.
  EXPECT_EQ(statuses(), (std::vector{js(gs::Starting{}), js(gs::Running{port()}), js(gs::Idle{}), js(gs::Starting{}),
                                     js(gs::Running{port()})}));

  auto holder = ForeignHolder::start();
  // Changes the port in a copy, so settings_ keeps its own port for the last restart below.
  auto conflicted = run(restart_gateway(shell_, state_, [&] {
    auto g = settings_->gateway;
    g.port = holder.port;
    return g;
  }()));
  // The restart counts as successful although no gateway runs afterwards; the conflict is told
  // only through the status event.
  EXPECT_TRUE(conflicted);
  EXPECT_EQ(statuses().back()["kind"], "conflict");

  // A start failure is the restart's failure, with its text.
  auto no_core = std::make_shared<state::AppState>(dir_.path(), dir_.path() / "missing", dir_.path() / "sales",
                                                   dir_.path() / "db", "key", std::nullopt);
  auto failed = run(restart_gateway(shell_, no_core, settings_->gateway));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), StartsWith("locate vantor-core: "));
}

// The stop of every child.

std::vector<std::string> kStopEvents = {"acp:status", "gateway:status", "sales-agent:status"};

TEST_F(GatewayCommandsTest, StopAllWithNothingRunningStillEmitsTheThreeStatuses) {
  // Each part of the stop reports its status even when there was no child to end, so the page can
  // settle on a known state.
  run(stop_all_children(shell_, state_));
  EXPECT_EQ(event_names(), kStopEvents);
  const auto events = shell_.events();
  EXPECT_EQ(events[0].payload, (ordered_json{{"kind", "idle"}}));
  EXPECT_EQ(events[1].payload, js(gs::Idle{}));
  const auto& info = events[2].payload;
  EXPECT_EQ(info["status"], (ordered_json{{"kind", "stopped"}}));
  // An ordered_json iterates in insertion order, so this comparison pins the order of the keys as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "port", "url", "error", "frontendBuilt", "frontendVersion",
                                            "dbPath", "runningVersion", "installedVersion"}));
  // The key is present with a null value, not left out, when no sales agent runs.
  EXPECT_EQ(info["port"], nullptr);
  EXPECT_THAT(info["dbPath"].get<std::string>(), HasSubstr("sales-agent.sqlite3"));
  EXPECT_EQ(run(state_->sales_agent_status.get()), core::SalesAgentStatus(core::sales_agent_status::Stopped{}));

  // Again: the same three, in the same order.
  run(stop_all_children(shell_, state_));
  EXPECT_EQ(event_names().size(), 6u);
}

TEST_F(GatewayCommandsTest, StopAllEndsTheAdapterClientTheGatewayAndTheSalesAgent) {
  auto location = children::find_python(core_);
  ASSERT_TRUE(location) << location.error().text();
  auto spawned = run(acp::spawn_acp_adapter(*location));
  ASSERT_TRUE(spawned) << spawned.error().text();
  // A weak pointer does not keep the client alive, so it can show later whether the stop released
  // the last owner.
  std::weak_ptr<acp::AcpClient> adapter = spawned->client;
  // The coroutine takes what it needs as parameters, which live in its own frame; captures would
  // live in the lambda object instead. The write access to the slot lasts until the coroutine
  // ends.
  run([](state::AppState& st, std::shared_ptr<acp::AcpClient> client) -> rt::Task<void> {
    auto slot = co_await st.acp_client.write();
    slot->client = std::move(client);
    slot->settle();
  }(*state_, std::move(spawned->client)));

  ASSERT_TRUE(call("gateway_start"));
  ASSERT_TRUE(eventually([&] { return last_status_is(gs::Running{port()}); }));
  const auto gateway_pid = gateway_child()->id();

  platform::Command sleeper(tovik::testing::python());
  // Sleeps far longer than the test runs, so if it is gone afterwards the stop ended it.
  sleeper.args({"-c", "import time; time.sleep(600)"}).kill_on_drop();
  auto sales = platform::spawn(std::move(sleeper));
  ASSERT_TRUE(sales);
  const auto sales_pid = sales->id();
  // The pid was read first because the child is moved into the state here.
  run(state_->sales_agent_child.set(std::make_shared<platform::Child>(std::move(*sales))));
  // Only a recorded status: the sleeper opens no port. It gives the stop a running status to
  // replace.
  run(state_->sales_agent_status.set(core::sales_agent_status::Running{39100}));

  // The gateway's starting and running are already in the list, so the three stop events are
  // compared from this index onwards.
  const auto before = shell_.events().size();
  run(stop_all_children(shell_, state_));

  std::vector<std::string> names = event_names();
  EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(before), names.end()), kStopEvents);
  EXPECT_EQ(run(acp::installed_acp_client(*state_)), nullptr);
  // The test moved its own pointer into the slot, so an expired weak pointer means that emptying
  // the slot destroyed the client.
  EXPECT_EQ(adapter.lock(), nullptr);
  EXPECT_EQ(run(state_->acp_status.get()), core::AcpStatus(core::acp_status::Idle{}));
  EXPECT_EQ(gateway_child(), nullptr);
  EXPECT_FALSE(process_alive(gateway_pid));
  EXPECT_EQ(run(state_->gateway_status.get()), core::GatewayStatus(gs::Idle{}));
  EXPECT_EQ(run(state_->sales_agent_child.get()), nullptr);
  EXPECT_FALSE(process_alive(sales_pid));
  EXPECT_EQ(shell_.events().back().payload["status"], (ordered_json{{"kind", "stopped"}}));
}

TEST_F(GatewayCommandsTest, StopAllWithChildrenThatHaveAlreadyEnded) {
  platform::Command quick(tovik::testing::python());
  quick.args({"-c", "pass"});
  auto sales = platform::spawn(std::move(quick));
  ASSERT_TRUE(sales);
  // Waiting first means the child has ended and been reaped before it is stored, so the stop meets
  // a child with no process behind it.
  ASSERT_TRUE(sales->wait());
  run(state_->sales_agent_child.set(std::make_shared<platform::Child>(std::move(*sales))));

  run(stop_all_children(shell_, state_));
  // An ended child changes nothing visible: the same three events come in the same order, and the
  // slot is emptied.
  EXPECT_EQ(event_names(), kStopEvents);
  EXPECT_EQ(run(state_->sales_agent_child.get()), nullptr);
}

}  // namespace
}  // namespace tovik::gateway
