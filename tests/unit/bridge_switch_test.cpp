// The WhatsApp CRM bridge's page commands through the dispatcher, with the stand-in gateway
// (tests/fixtures/fake_gateway) and the fake sales agent (tests/fixtures/fake_sales_agent) on free loopback ports:
// the files the switch saves, the restarts it makes and the bridge settings the new sales-agent child is given.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/log.h"
#include "gateway/commands.h"
#include "gateway/status.h"
#include "gateway/supervisor.h"
#include "platform/file_read.h"
#include "sales_agent/bridge_config.h"
#include "sales_agent/bridge_state.h"
#include "sales_agent/data_root.h"
#include "sales_agent/host.h"
#include "sales_agent/stop.h"
#include "sales_agent/vantor_config.h"
#include "shell/headless/headless_shell.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/fake_sales_agent.h"
#include "support/forked.h"
#include "support/log_file.h"
#include "support/page_call.h"
#include "support/quick_gateway.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::StartsWith;
using tovik::testing::eventually;
using tovik::testing::slurp;
using tovik::testing::TempDir;

// Returns a reference so that SetUpTestSuite(), which is static and has no fixture object, can
// assign the path once and each test can read it later.
fs::path& tovik_home() {
  static fs::path path;
  return path;
}
// Shared in the same way: set once for the suite, emptied before each test and searched by
// logged().
fs::path& log_file() {
  static fs::path path;
  return path;
}

// What the page must receive, in the key order it is sent. The URL and port are constant because
// no test here changes the port from 18790.
ordered_json info_json(bool enabled, bool managed, bool secret) {
  return {{"enabled", enabled},
          {"gatewayUrl", "http://127.0.0.1:18790"},
          {"whatsappManaged", managed},
          {"secretGenerated", secret},
          {"localServerPort", 18790}};
}

// Tests act as the page does: a command goes through shell_ to app::invoke_handler, which works
// with the objects SetUp() hands to the shell. The fake children leave launch logs and an
// environment record below core_ and code_, and the tests read these files to see what was
// restarted and with which settings.
class BridgeSwitchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tovik::testing::use_sandbox_home();
    // With SIGPIPE ignored, writing to a child that has gone returns an error instead of ending
    // the test process.
    platform::ignore_sigpipe();
    // Held by a pointer that is not deleted, so the directory with the open log file outlives
    // every test of the suite.
    static TempDir* dir = new TempDir();
    tovik_home() = dir->path() / "tovik-home";
    ::setenv("TOVIK_HOME", tovik_home().c_str(), 1);
    log_file() = dir->path() / "test.log";
    tovik::testing::log_to_file(log_file());
  }

  void SetUp() override {
    // The log is opened once for the suite, so it is emptied in place rather than removed. Without
    // this, logged() could find a line from an earlier test.
    fs::resize_file(log_file(), 0);
    // Clears any config.yaml and gateway_state.json of the test before, which would otherwise
    // change the managed flag.
    fs::remove_all(tovik_home());
    fs::create_directories(tovik_home());
    tovik::testing::make_fake_core(core_, /*with_adapter=*/false);
    tovik::testing::make_fake_sales_agent_code(code_);
    tovik::testing::link_venv(code_ / ".venv", tovik::testing::Venv::uvicorn);
    // Only the paths of the fakes go in. A test can therefore still move or damage these
    // directories before its first switch, as the two failure tests do.
    state_ = std::make_shared<state::AppState>(dir_.path(), core_, code_, dir_.path() / "db", "key-0123456789",
                                               std::nullopt);
    tovik::testing::use_quick_gateway(gateway_->gateway);
    sales_->port = tovik::testing::free_port();
    // One test restarts the sales agent up to four times, so the pauses and polling periods are
    // cut to 20 ms. The 20 s limit is an upper bound and not a wait.
    sales_->probe_request_limit = 300ms;
    sales_->probe_limit = 20s;
    sales_->probe_pause = 20ms;
    sales_->death_watch_period = 20ms;
    sales_->restart_pause = 20ms;
    sales_->port_poll_interval = 20ms;
    // All four objects are handed over before a test sends its first command. The fixture keeps
    // its own shared pointers, which TearDown() needs to stop the children.
    shell_.managed().manage(state_);
    shell_.managed().manage(gateway_);
    shell_.managed().manage(sales_);
    shell_.managed().manage(runtime_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  // The order matters: both stops are tasks that run on runtime_, so it is released last. Stopping
  // the children here also ends them before dir_ removes the directories they work in.
  void TearDown() override {
    run(stop_sales_agent(shell_, state_));
    run(gateway::stop_gateway_child(shell_, *state_));
    runtime_.reset();
  }

  // Blocks the test thread until the task has finished on the runtime's executor, and returns its
  // result.
  template <typename T>
  T run(rt::Task<T> task) {
    return test::block_on(runtime_->executor(), std::move(task));
  }

  // Goes through the command and not the functions behind it, so that argument handling, saving,
  // restarts and error texts are all covered.
  Result<ordered_json> set_enabled(bool on) {
    return tovik::testing::page_call(shell_, "sales_agent_bridge_set_enabled", {{"enabled", on}});
  }
  fs::path data_root() const { return sales_agent_data_root(); }
  fs::path config_yaml() const { return tovik_home() / "config.yaml"; }
  // One line per start. A log that doesn't exist yet means no start so far, not a failure.
  std::size_t gateway_launches() {
    const fs::path log = core_ / "launches.log";
    return fs::exists(log) ? tovik::testing::lines_of(slurp(log)).size() : 0;
  }
  // The gateway records its start once it runs: waits until it has n starts.
  bool gateway_launched(std::size_t n) {
    // The count runs over the whole test and must match exactly. If a third start is already
    // recorded when n is 2, this fails rather than passing as "at least two".
    return eventually([&] { return gateway_launches() == n; });
  }
  std::size_t sales_launches() {
    const fs::path log = code_ / "fake-agent-launches.log";
    return fs::exists(log) ? tovik::testing::lines_of(slurp(log)).size() : 0;
  }
  // Call this before sales_env(), which otherwise may read the record of the previous start or
  // find no file.
  bool sales_launched(std::size_t n) {
    return eventually([&] { return sales_launches() == n; });
  }
  // The environment of the fake sales agent's last start (recorded before its start is counted).
  nlohmann::json sales_env() { return nlohmann::json::parse(slurp(code_ / "fake-agent-record.json"))["env"]; }
  // Flushes first, so that lines still held by the logger are in the file when it is searched.
  static bool logged(const std::string& text) {
    log::flush();
    return slurp(log_file()).find(text) != std::string::npos;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events()) out.push_back(e.event);
    return out;
  }

  // core_ and code_ are built from dir_ and must be declared after it. state_ is made only in
  // SetUp(), once the fake directories exist.
  TempDir dir_;
  fs::path core_ = dir_.path() / "core";
  fs::path code_ = dir_.path() / "code";
  shell::HeadlessShell shell_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<gateway::GatewayCommandSettings> gateway_ = std::make_shared<gateway::GatewayCommandSettings>();
  std::shared_ptr<SalesAgentSettings> sales_ = std::make_shared<SalesAgentSettings>();
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>(rt::RuntimeOptions{4, 8});
};

// Four switches are made, and after each one both launch counts must have gone up by one, from 1
// to 4, whether or not the switch changed anything.
TEST_F(BridgeSwitchTest, OnTwiceThenOff) {
  // A fresh installation.
  auto got = tovik::testing::page_call(shell_, "sales_agent_bridge_get");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, info_json(false, false, false));

  // On: a new secret in the bridge file and config.yaml, both children restarted, the new sales agent given it.
  got = set_enabled(true);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, info_json(true, true, true));
  // Kept for the rest of the test: the later switches must leave this secret as it is.
  const BridgeConfig on = read_bridge_config(data_root());
  EXPECT_TRUE(on.enabled);
  // The pattern is that of a random UUID, version 4: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(on.shared_secret,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << on.shared_secret;
  auto doc = read_agent_config(config_yaml());
  ASSERT_TRUE(doc) << doc.error().text();
  // There was no config.yaml before, so the list must hold this one entry and nothing else.
  EXPECT_EQ(*doc->as_mapping()->find("plugins")->as_mapping()->find("enabled"),
            yaml::Value::sequence({yaml::Value::string("platforms/salesagent-whatsapp")}));
  EXPECT_EQ(*doc->as_mapping()->find("whatsapp")->as_mapping()->find("extra")->as_mapping()->find("shared_secret"),
            yaml::Value::string(on.shared_secret));
  EXPECT_TRUE(gateway_launched(1));
  // An assertion, because the next lines read the record that this start writes.
  ASSERT_TRUE(sales_launched(1));
  EXPECT_EQ(sales_env()["PELLRIN_BRIDGE_SECRET"], on.shared_secret);
  EXPECT_EQ(sales_env()["PELLRIN_GATEWAY_URL"], "http://127.0.0.1:18790");
  EXPECT_EQ(*tovik::testing::page_call(shell_, "sales_agent_bridge_get"), info_json(true, true, true));

  // On again: the same secret, and both restarted again.
  got = set_enabled(true);
  ASSERT_TRUE(got) << got.error().text();
  // Compares the whole record, so neither the secret, the port nor the switch may have changed.
  EXPECT_EQ(read_bridge_config(data_root()), on);
  EXPECT_TRUE(gateway_launched(2));
  ASSERT_TRUE(sales_launched(2));
  EXPECT_EQ(sales_env()["PELLRIN_BRIDGE_SECRET"], on.shared_secret);

  // Off: the secret kept, the sales agent started without the bridge's pair.
  got = set_enabled(false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, info_json(false, false, true));
  EXPECT_EQ(read_bridge_config(data_root()), (BridgeConfig{false, on.shared_secret, 18790}));
  EXPECT_TRUE(gateway_launched(3));
  ASSERT_TRUE(sales_launched(3));
  // Both variables must be absent and not merely empty, though the secret itself is still in the
  // bridge file.
  EXPECT_FALSE(sales_env().contains("PELLRIN_BRIDGE_SECRET"));
  EXPECT_FALSE(sales_env().contains("PELLRIN_GATEWAY_URL"));
  // Off twice restarts twice as well.
  ASSERT_TRUE(set_enabled(false));
  EXPECT_TRUE(gateway_launched(4));
  ASSERT_TRUE(sales_launched(4));

  // The gateway reporting the platform running makes it managed while the bridge is off.
  std::ofstream(tovik_home() / "gateway_state.json")
      << R"({"platforms": {"salesagent_whatsapp": {"state": "running"}}})";
  // After switching off, config.yaml neither lists the plugin nor enables the platform, so the
  // managed flag can come only from the state file just written. It is worked out on each request
  // and not remembered from the switch.
  EXPECT_EQ(*tovik::testing::page_call(shell_, "sales_agent_bridge_get"), info_json(false, true, true));
}

// Shows the order of a switch: the bridge file is saved first, then config.yaml is updated, then
// the children are restarted. A failure in the second step leaves the first one done and the third
// not begun.
TEST_F(BridgeSwitchTest, ABrokenConfigYamlKeepsTheBridgeFileAndRestartsNothing) {
  const std::string broken = "# edited by hand\nplugins: [unclosed\n";
  std::ofstream(config_yaml()) << broken;
  auto got = set_enabled(true);
  ASSERT_FALSE(got);
  // The text runs from the outer step to the inner one, and what follows the last colon is the
  // parser's own detail, so only the beginning is compared.
  EXPECT_THAT(got.error().text(),
              StartsWith("update vantor config.yaml: parse YAML at " + config_yaml().string() + ": "));
  const BridgeConfig saved = read_bridge_config(data_root());
  EXPECT_TRUE(saved.enabled);
  // A UUID has 32 hex digits and 4 hyphens, so 36 characters mean that a secret was generated and
  // saved.
  EXPECT_EQ(saved.shared_secret.size(), 36u);
  EXPECT_EQ(slurp(config_yaml()), broken);
  // Read at once and not waited for, as a wait for zero starts would be satisfied immediately
  // anyway.
  EXPECT_EQ(gateway_launches(), 0u);
  EXPECT_EQ(sales_launches(), 0u);
  EXPECT_TRUE(event_names().empty());
  // The state still answers, from the bridge file.
  EXPECT_EQ(*tovik::testing::page_call(shell_, "sales_agent_bridge_get"), info_json(true, true, true));
}

// A gateway failure doesn't cut the switch short: the sales agent is still restarted, and the
// gateway's error is returned after that.
TEST_F(BridgeSwitchTest, AFailedGatewayRestartIsAnsweredAfterTheSalesAgentRestart) {
  // state_ still holds the old path, so the gateway can't be located when the restart looks for
  // it.
  fs::rename(core_, dir_.path() / "core-away");
  auto got = set_enabled(true);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(),
              StartsWith("bridge state saved but gateway restart had an issue: locate vantor-core: "));
  // Both files were written before the restart failed, so the switch stays on although the page
  // gets an error.
  EXPECT_TRUE(read_bridge_config(data_root()).enabled);
  EXPECT_THAT(slurp(config_yaml()), ::testing::HasSubstr("platforms/salesagent-whatsapp"));
  ASSERT_TRUE(sales_launched(1));
  // The new child got the new secret, so it agrees with the saved files despite the failed
  // gateway.
  EXPECT_EQ(sales_env()["PELLRIN_BRIDGE_SECRET"], read_bridge_config(data_root()).shared_secret);
}

// Unlike a gateway failure, this one doesn't reach the page: the command succeeds and the log
// alone tells of it.
TEST_F(BridgeSwitchTest, AFailedSalesAgentStartIsOnlyLogged) {
  fs::remove_all(code_ / ".venv");
  const fs::path python = code_ / ".venv" / "bin" / "python";
  fs::create_directories(python.parent_path());
  // The script takes away its own execute permission and exits with 0. Whatever runs it first
  // succeeds, and the next attempt to execute it is refused, so the failure comes at the spawn and
  // not at an earlier check.
  std::ofstream(python) << "#!/bin/sh\nchmod -x \"$0\"\nexit 0\n";
  // A file written through a stream isn't executable, so without this even the first run would
  // fail.
  fs::permissions(python, fs::perms::owner_all);
  auto got = set_enabled(true);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, info_json(true, true, true));
  EXPECT_TRUE(gateway_launched(1));
  EXPECT_TRUE(logged("sales-agent restart after bridge toggle failed"));
  // Names the step that failed, which shows that the start got as far as launching the child.
  EXPECT_TRUE(logged("spawn sales-agent: "));
}

// Switches made at once take turns: each one succeeds, the file is never seen empty or half written, and the
// secret the first switch on makes is the only one.
TEST_F(BridgeSwitchTest, SwitchesAtOnceNeitherTearTheFileNorRemakeTheSecret) {
  const fs::path root = data_root();
  const fs::path file = root / "bridge-config.json";
  constexpr int kSwitchers = 8;
  constexpr int kSwitchesEach = 25;
  // Counts the threads still at work, and the reading loop below ends when it reaches zero.
  std::atomic<int> switching{kSwitchers};
  // One list for each thread, so they need no lock. They are read only after the threads have been
  // joined.
  std::vector<std::string> failures[kSwitchers];
  std::vector<std::thread> switchers;
  for (int i = 0; i < kSwitchers; ++i) {
    switchers.emplace_back([&, i] {
      for (int n = 0; n < kSwitchesEach; ++n) {
        // Even-numbered threads begin with on and odd ones with off, so opposite switches meet
        // from the start. In all, 8 * 25 = 200 switches are made.
        if (auto saved = persist_bridge_switch(root, (n + i) % 2 == 0); !saved)
          failures[i].push_back(saved.error().text());
      }
      --switching;
    });
  }
  std::vector<std::string> bad_reads;
  std::set<std::string> secrets;
  while (switching > 0) {
    auto bytes = platform::read_whole_file(file);
    if (!bytes) continue;  // not written yet
    // With exceptions off, a torn or empty file gives a discarded value, which is not an object,
    // so the check below records it instead of ending the test.
    auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc.contains("shared_secret")) {
      bad_reads.push_back(*bytes);
      continue;
    }
    // A switch off that comes before the first switch on may save an empty secret. That is a valid
    // state and is not counted as a second secret.
    if (const auto& secret = doc["shared_secret"].get_ref<const std::string&>(); !secret.empty())
      secrets.insert(secret);
  }
  for (auto& t : switchers) t.join();
  for (const auto& f : failures) EXPECT_THAT(f, ::testing::IsEmpty());
  EXPECT_THAT(bad_reads, ::testing::IsEmpty());
  // The loop may have ended without seeing the last state, so the final secret is added. A set of
  // size one then means that every secret seen equals the final one.
  secrets.insert(read_bridge_config(root).shared_secret);
  EXPECT_EQ(secrets.size(), 1u);
  EXPECT_EQ(read_bridge_config(root).shared_secret.size(), 36u);
  // No temporary stays behind.
  for (const auto& entry : fs::directory_iterator(root)) EXPECT_FALSE(entry.path().string().ends_with(".tmp"));
}

// Runs body in a copy of the process in which getrandom(2) fails with EIO.
void without_random_source(const std::function<void()>& body) {
  // A seccomp filter can't be taken off again once installed, so it goes into a forked child and
  // the test process keeps its random source.
  tovik::testing::run_forked([&] {
    // Loads the system call number and compares it with getrandom. On a match the jump skips
    // nothing and the call returns EIO; otherwise it skips one instruction and the call is
    // allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The kernel requires this before a process without privileges may install a filter, so it has
    // to come before the next call.
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
    body();
  });
}

// The secret is generated before anything is saved, so a failure there must leave neither file
// behind.
TEST_F(BridgeSwitchTest, AFailingRandomSourceWritesNothing) {
  const fs::path root = data_root();
  without_random_source([&] {
    auto saved = persist_bridge_switch(root, true);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().text(), StartsWith("persist bridge config: generate bridge secret: "));
  });
  // Checked in the parent process, which sees files the child would have written though not its
  // variables.
  EXPECT_FALSE(fs::exists(root / "bridge-config.json"));
  EXPECT_FALSE(fs::exists(config_yaml()));

  // A secret that is there already needs no random source.
  ASSERT_TRUE(write_bridge_config(root, BridgeConfig{false, "kept", 18790}));
  without_random_source([&] {
    auto saved = persist_bridge_switch(root, true);
    ASSERT_TRUE(saved) << saved.error().text();
    // The switch changes while the secret and port stay. "kept" is no UUID, so a secret that is
    // present is taken as it is, whatever its form.
    EXPECT_EQ(*saved, (BridgeConfig{true, "kept", 18790}));
  });
  // The result inside the child is lost with it, so the file is read again here to show that the
  // switch was really saved.
  EXPECT_EQ(read_bridge_config(root), (BridgeConfig{true, "kept", 18790}));
}

}  // namespace
}  // namespace tovik::sales_agent
