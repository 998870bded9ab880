// The force-update gate against the stand-in backend (reached through "VANTOR_TOVIK_API_BASE_URL"), a real registry
// file and a fake monotonic clock. Each decision that logs runs in a forked copy, whose logger writes to a folder of
// the test's own.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_host/force_gate.h"
#include "component/registry.h"
#include "component/startup.h"
#include "core/runtime.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/forked.h"
#include "support/mock_backend.h"
#include "support/scoped_env.h"

namespace tovik::agent_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tovik::testing::MockBackend;
using Clock = std::chrono::steady_clock;

// Used both to set the backend's answers and to pick out the gate's requests in queries().
constexpr const char* kPath = "/version/vantor/api/component/queryUpdate";

// Turns a decision into one line of text, so that a row can state it as a string and a mismatch
// prints readably. A missing latest version shows as "-".
std::string describe(const component::ForceGateResult& r) {
  if (const auto* u = std::get_if<component::UpdateRequired>(&r))
    return fmt::format("UpdateRequired[{}|{}|{}]", u->installed, u->min_supported, u->latest_version.value_or("-"));
  return "Allow";
}

// The lines of the gate's own log target (building the backend client logs its proxy settings).
std::string gate_lines(const std::string& log) {
  // Each line kept gets its own line end back, so the number of line ends in the result is the
  // number of lines the gate logged.
  std::string out;
  for (const auto& line : tovik::testing::lines_of(log))
    if (line.find(component::kForceGateLogTarget) != std::string::npos) out += line + "\n";
  return out;
}

// Tells three states apart: "empty" when nothing is stored, "-" for a version the stored answer
// lacks, and nothing after the "=" for a version that is an empty string.
std::string describe(const std::optional<state::ForceGateAnswer>& a) {
  if (!a) return "empty";
  return fmt::format("min={} latest={}", a->min_supported_version.value_or("-"), a->latest_version.value_or("-"));
}

class ForceGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own copy of the path, not the fixture. The resolver is global to the
    // process, so TearDown takes it out again.
    component::set_local_data_dir_resolver([dir = dir_.path() / "local"]() -> Result<fs::path> { return dir; });
    env_.set("VANTOR_TOVIK_API_BASE_URL", backend_.url());
    env_.set("VANTOR_TOVIK_VERSION_CHANNEL", std::nullopt);
    env_.set("VANTOR_TOVIK_ENV", "production");
    register_agents({{"sales-agent", "1.1.9"}, {"other", "1.0.0"}});
    // The settings share the counter with the fixture, so set_clock() moves the gate's time at
    // once, even for a Rig built earlier. The clock starts at 0 and moves only when a test sets
    // it.
    settings_->now = [t = now_] { return Clock::time_point(Clock::duration(t->load())); };
    settings_->app_version = "0.5.5";
  }
  void TearDown() override { component::set_local_data_dir_resolver({}); }

  // Writes the registry file anew, so agents from an earlier call are gone unless they are named
  // again. The install and data folders are only recorded, not created.
  void register_agents(const std::vector<std::pair<std::string, std::string>>& agents) {
    component::Registry registry;
    for (const auto& [id, version] : agents) {
      component::AgentEntry e;
      e.current_version = version;
      e.install_path = (dir_.path() / id).string();
      e.data_dir = (dir_.path() / "data" / id).string();
      registry.agents[id] = e;
    }
    // An ASSERT in a helper leaves only the helper; the test that called it goes on.
    ASSERT_TRUE(component::save_component_registry(*component::component_registry_path(), registry));
  }

  // A state, shell and runtime of their own; the user signed in with `token` unless it is absent.
  struct Rig {
    std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>();
    shell::HeadlessShell shell;
    std::shared_ptr<state::AppState> state;
    // No token means no user at all, while an empty token still makes a signed-in user; the gate
    // has to handle both. The settings are managed by the shell, which is the way the fake clock
    // and the application version reach the gate.
    Rig(const fs::path& home, std::shared_ptr<ForceGateSettings> settings, std::optional<std::string> token) {
      std::optional<state::CurrentUser> user;
      if (token) {
        user.emplace();
        user->token = *token;
      }
      state = std::make_shared<state::AppState>(home, home, home / "sales", home / "db", "key", user);
      shell.managed().manage(state);
      shell.managed().manage(runtime);
      shell.managed().manage(settings);
    }
    // Runs the gate's coroutine to its end on this Rig's executor, so the cache can be looked at
    // right after the call.
    std::string decide(const std::string& id) {
      return describe(test::block_on(runtime->executor(), check_force_update_gate(shell, state, id)));
    }
    std::optional<state::ForceGateAnswer> cache() {
      return test::block_on(runtime->executor(), state->force_gate_cache.get());
    }
    // Puts an answer in the cache without a request. `at` is a time on the fake clock and decides
    // how old the answer looks to the gate.
    void store(std::optional<std::string> min, std::optional<std::string> latest, Clock::time_point at) {
      test::block_on(runtime->executor(), state->force_gate_cache.set(state::ForceGateAnswer{min, latest, at}));
    }
  };
  void set_clock(Clock::duration d) { now_->store(d.count()); }
  // The backend keeps its requests for the whole test, so a test with several rounds compares the
  // count before and after. Requests to other paths are left out.
  std::size_t queries() {
    std::size_t n = 0;
    for (const auto& r : backend_.requests()) n += r.path == kPath;
    return n;
  }

  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  MockBackend backend_;
  std::shared_ptr<std::atomic<Clock::rep>> now_ = std::make_shared<std::atomic<Clock::rep>>(0);
  std::shared_ptr<ForceGateSettings> settings_ = std::make_shared<ForceGateSettings>();
};

// The installed version is 1.1.9. Each row: the backend's answer, the decision, what was logged (one line holding
// every part, or nothing) and what the cache holds afterwards.
TEST_F(ForceGateTest, EachAnswerGivesItsDecisionLogLineAndCache) {
  // The three kinds of log line differ in level: an answer that cannot be read or compared is a
  // warning, while a failed or refused query is only a debug line. All of them end in "Allow".
  const std::string kWarnRead =
      "WARN vantor_tovik_lib::component::force_gate: force-update gate response parse failed; "
      "allowing (R4) error=";
  const std::string kParse =
      "WARN vantor_tovik_lib::component::force_gate: force-update gate parse failed; allowing (R4)";
  const std::string kFailed =
      "DEBUG vantor_tovik_lib::component::force_gate: force-update gate queryUpdate failed; "
      "allowing (R4)";
  const std::string kNonSuccess =
      "DEBUG vantor_tovik_lib::component::force_gate: force-update gate queryUpdate non-success; allowing (R4)";
  // Wraps `info` in the envelope the gate takes as a success: code "1" as a string, not a number,
  // and state "success".
  auto ok = [](std::string info) { return R"({"code":"1","state":"success","info":)" + info + "}"; };
  struct Row {
    const char* name;
    MockBackend::Answer answer;
    std::string decision;
    std::vector<std::string> log;  // parts of the one line logged; none: nothing logged
    std::string cache;
    bool unreachable = false;  // the backend's port is closed
  };
  // An update is required only when the installed version is below the minimum: 1.1.9 against
  // 1.2.0 is, against 1.1.9 is not. hasUpdate does not affect that; it only decides whether the
  // latest version is kept. An answer that was read is cached even when it holds no versions or
  // was refused, and a refused one loses its "9.0.0". Answers that could not be read, and failed
  // queries, leave the cache empty. The row with status 503 is judged by its body all the same.
  const Row rows[] = {
      {"update required",
       MockBackend::Answer::json(200, ok(R"({"version":"1.4.0","hasUpdate":true,"minSupportedVersion":"1.2.0"})")),
       "UpdateRequired[1.1.9|1.2.0|1.4.0]",
       {},
       "min=1.2.0 latest=1.4.0"},
      {"hasUpdate false",
       MockBackend::Answer::json(200, ok(R"({"version":"1.4.0","hasUpdate":false,"minSupportedVersion":"1.2.0"})")),
       "UpdateRequired[1.1.9|1.2.0|-]",
       {},
       "min=1.2.0 latest=-"},
      {"hasUpdate null",
       MockBackend::Answer::json(200, ok(R"({"version":"1.4.0","hasUpdate":null,"minSupportedVersion":"1.2.0"})")),
       "UpdateRequired[1.1.9|1.2.0|-]",
       {},
       "min=1.2.0 latest=-"},
      {"hasUpdate absent",
       MockBackend::Answer::json(200, ok(R"({"version":"1.4.0","minSupportedVersion":"1.2.0"})")),
       "UpdateRequired[1.1.9|1.2.0|-]",
       {},
       "min=1.2.0 latest=-"},
      {"installed equals the minimum",
       MockBackend::Answer::json(200, ok(R"({"version":"1.4.0","hasUpdate":true,"minSupportedVersion":"1.1.9"})")),
       "Allow",
       {},
       "min=1.1.9 latest=1.4.0"},
      {"minimum absent",
       MockBackend::Answer::json(200, ok(R"({"version":"1.4.0","hasUpdate":true})")),
       "Allow",
       {},
       "min=- latest=1.4.0"},
      {"minimum null",
       MockBackend::Answer::json(200, ok(R"({"version":"1.4.0","minSupportedVersion":null})")),
       "Allow",
       {},
       "min=- latest=-"},
      {"minimum empty",
       MockBackend::Answer::json(200, ok(R"({"version":"1.4.0","minSupportedVersion":""})")),
       "Allow",
       {},
       "min= latest=-"},
      {"minimum abc",
       MockBackend::Answer::json(200, ok(R"({"version":"1.4.0","minSupportedVersion":"abc"})")),
       "Allow",
       {kParse, R"(error="parse minSupportedVersion abc")"},
       "min=abc latest=-"},
      {"non-success",
       MockBackend::Answer::json(
           200, R"({"code":"0","state":"fail","info":{"version":"9.0.0","minSupportedVersion":"9.0.0"}})"),
       "Allow",
       {kNonSuccess, R"(code="0")", R"(state="fail")"},
       "min=- latest=-"},
      {"state missing",
       MockBackend::Answer::json(200, R"({"code":"1","info":{"version":"9.0.0","minSupportedVersion":"9.0.0"}})"),
       "Allow",
       {kNonSuccess, R"(code="1")", R"(state="")"},
       "min=- latest=-"},
      {"success without info",
       MockBackend::Answer::json(200, R"({"code":"1","state":"success"})"),
       "Allow",
       {},
       "min=- latest=-"},
      {"info null",
       MockBackend::Answer::json(200, R"({"code":"1","state":"success","info":null})"),
       "Allow",
       {},
       "min=- latest=-"},
      {"code a number",
       MockBackend::Answer::json(200, R"({"code":1,"state":"success"})"),
       "Allow",
       {kWarnRead, "line 1 column"},
       "empty"},
      {"info without version",
       MockBackend::Answer::json(200, ok(R"({"minSupportedVersion":"9.0.0"})")),
       "Allow",
       {kWarnRead, "missing field `version`"},
       "empty"},
      {"a 401 body",
       MockBackend::Answer::json(200, R"({"code":"401","state":"success"})"),
       "Allow",
       {kFailed, R"(error="Token expired or invalid")"},
       "empty"},
      {"HTTP error with a success envelope",
       MockBackend::Answer::json(503, ok(R"({"version":"1.4.0","hasUpdate":true,"minSupportedVersion":"1.2.0"})")),
       "UpdateRequired[1.1.9|1.2.0|1.4.0]",
       {},
       "min=1.2.0 latest=1.4.0"},
      {"empty body", MockBackend::Answer::json(200, ""), "Allow", {kWarnRead}, "empty"},
      {"text after the object",
       MockBackend::Answer::json(200, R"({"code":"1","state":"success"} x)"),
       "Allow",
       {kWarnRead},
       "empty"},
      {"white space around the object",
       MockBackend::Answer::json(200, " \n{\"code\":\"1\",\"state\":\"success\"}\n "),
       "Allow",
       {},
       "min=- latest=-"},
      {"connection closed",
       MockBackend::Answer::in_mode("close"),
       "Allow",
       {kFailed, R"(error="Network error: )"},
       "empty"},
  };
  // Numbers the log folders, so each row reads only the lines of its own run.
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Takes the place of the previous row's answer.
    backend_.route("POST", kPath, {r.answer});
    const std::size_t before = queries();
    // The child process makes the decision, but the backend lives in this one, so its requests can
    // still be counted here after the child has ended.
    const std::string log =
        gate_lines(tovik::testing::run_forked_logged(dir_.path() / "logs" / std::to_string(n++), [&] {
          if (r.unreachable)
            ::setenv("VANTOR_TOVIK_API_BASE_URL",
                     fmt::format("http://127.0.0.1:{}", tovik::testing::free_port()).c_str(), 1);
          // Built inside the child, since threads do not survive a fork. A new state for each row
          // also means an empty cache, so the answer has to come from the backend.
          Rig rig(dir_.path(), settings_, "tok");
          EXPECT_EQ(rig.decide("sales-agent"), r.decision);
          EXPECT_EQ(describe(rig.cache()), r.cache);
        }));
    // One request for each row whose backend can be reached, the closed connection included: a
    // failed query is not tried again.
    EXPECT_EQ(queries(), before + (r.unreachable ? 0 : 1));
    if (r.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // Exactly one line, so no decision is reported twice; the parts are then looked for within
      // it.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      for (const auto& part : r.log) EXPECT_THAT(log, HasSubstr(part));
    }
  }
}

TEST_F(ForceGateTest, SignedOutEmptyTokensAndUnknownAgentsAllowWithoutARequest) {
  // A good answer is ready, so a request sent by mistake would succeed and show up in the count at
  // the end.
  backend_.route("POST", kPath, {MockBackend::Answer::json(200, R"({"code":"1","state":"success"})")});
  struct Row {
    const char* name;
    std::optional<std::string> token;
    std::string agent;
  };
  // The three ways to be let through early: no user, a user whose token is empty, and an agent
  // with no installed version to compare.
  const Row rows[] = {
      {"signed out", std::nullopt, "sales-agent"},
      {"empty token", "", "sales-agent"},
      {"not registered", "tok", "nobody"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string log = gate_lines(tovik::testing::run_forked_logged(dir_.path() / "logs" / r.name, [&] {
      Rig rig(dir_.path(), settings_, r.token);
      // A fresh answer that would require an update: the sign-in test comes before the cache.
      rig.store("9.0.0", "9.1.0", Clock::time_point{});
      // The stored answer has age 0 on the fake clock, and its minimum of 9.0.0 is above any
      // version registered here. "Allow" therefore means that it was not applied.
      EXPECT_EQ(rig.decide(r.agent), "Allow");
      // The early way out must leave the stored answer as it was, neither cleared nor replaced.
      EXPECT_EQ(describe(rig.cache()), "min=9.0.0 latest=9.1.0");
    }));
    EXPECT_EQ(log, "");
  }
  // Without a registry file nothing is registered.
  fs::remove(*component::component_registry_path());
  Rig rig(dir_.path(), settings_, "tok");
  EXPECT_EQ(rig.decide("sales-agent"), "Allow");
  // Covers the whole test: the three forked rows and the run without a registry file.
  EXPECT_EQ(queries(), 0u);
}

TEST_F(ForceGateTest, AnAnswerIsUsedFor599SecondsForAnyAgentAndAskedAgainAt600) {
  // Two answers, given out in turn: the first query gets a minimum of 1.2.0, the second one of
  // 1.0.0. The change of decision shows which answer was used.
  backend_.route("POST", kPath,
                 {MockBackend::Answer::json(200, R"({"code":"1","state":"success","info":{"version":"1.4.0",)"
                                                 R"("hasUpdate":true,"minSupportedVersion":"1.2.0"}})"),
                  MockBackend::Answer::json(200, R"({"code":"1","state":"success","info":{"version":"1.5.0",)"
                                                 R"("minSupportedVersion":"1.0.0"}})")});
  // One Rig for the whole test, because the cache belongs to its state.
  Rig rig(dir_.path(), settings_, "tok");
  set_clock(1000s);
  EXPECT_EQ(rig.decide("sales-agent"), "UpdateRequired[1.1.9|1.2.0|1.4.0]");
  EXPECT_EQ(queries(), 1u);
  // The time stored is that of the gate's own clock, which is what the age is measured from.
  EXPECT_EQ(rig.cache()->stored_at, Clock::time_point(1000s));

  // 1599 - 1000 = 599 seconds: the last whole second at which the answer still counts.
  set_clock(1599s);
  EXPECT_EQ(rig.decide("sales-agent"), "UpdateRequired[1.1.9|1.2.0|1.4.0]");
  // The slot is not keyed: "other" (1.0.0) is judged by the same answer.
  EXPECT_EQ(rig.decide("other"), "UpdateRequired[1.0.0|1.2.0|1.4.0]");
  EXPECT_EQ(queries(), 1u);

  // 1600 - 1000 = 600 seconds: the limit itself is already too old. The second answer's minimum of
  // 1.0.0 is below 1.1.9, so the decision turns to "Allow".
  set_clock(1600s);
  EXPECT_EQ(rig.decide("sales-agent"), "Allow");
  EXPECT_EQ(queries(), 2u);
  EXPECT_EQ(describe(rig.cache()), "min=1.0.0 latest=-");
  // The new answer starts a period of its own, counted from 1600 and not from the first query.
  EXPECT_EQ(rig.cache()->stored_at, Clock::time_point(1600s));

  // A failed request (an expired session) leaves a stale answer where it was.
  backend_.route("POST", kPath, {MockBackend::Answer::json(200, R"({"code":"401"})")});
  // 2200 - 1600 = 600, so the second answer is stale too and the gate has to ask.
  set_clock(2200s);
  EXPECT_EQ(rig.decide("sales-agent"), "Allow");
  // The stale minimum of 1.0.0 would allow 1.1.9 as well, so the decision alone proves little.
  // This third request and the unchanged time below are what show that the gate asked and kept the
  // old entry.
  EXPECT_EQ(queries(), 3u);
  EXPECT_EQ(rig.cache()->stored_at, Clock::time_point(1600s));
}

TEST_F(ForceGateTest, TheRequestIsOnePostWithTheCompactBodyAndTheSessionToken) {
  // Replaces the agents from SetUp, so the version in the body can only come from the registry
  // file.
  register_agents({{"sales-agent", "1.0.0"}});
  backend_.route("POST", kPath, {MockBackend::Answer::json(200, R"({"code":"1","state":"success"})")});
  Rig rig(dir_.path(), settings_, "session-token");
  EXPECT_EQ(rig.decide("sales-agent"), "Allow");
  const auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, kPath);
  // Compared as text, so the order of the fields and the absence of white space count. The
  // component is named with the prefix "agent/", the application version is the one SetUp put in
  // the settings, and the installed version is the registry's.
  EXPECT_EQ(sent[0].body, R"({"appVersion":"0.5.5","channel":"production","componentId":"agent/sales-agent",)"
                          R"("currentVersion":"1.0.0","platform":"linux"})");
  // The list form shows that the header is sent once and not repeated.
  EXPECT_EQ(sent[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  // The token goes out bare, with no scheme such as "Bearer" in front.
  EXPECT_EQ(sent[0].header("Authorization"), "session-token");
}

// The start-up of an updated application, whose shipped sales agent went from 1.0.0 to 1.2.0 while the backend asks
// for 1.1.0 at least: the registry follows the shipped package, wherever the update put it, and the gate lets the
// new package start. An entry an apply wrote is the user's choice and stays as it was.
TEST_F(ForceGateTest, AfterAnApplicationUpdateTheShippedAgentIsJudgedByItsNewVersion) {
  env_.set("TOVIK_HOME", (dir_.path() / "home").string());
  // The minimum of 1.1.0 lies between the shipped versions: 1.0.0 is refused and 1.2.0 let
  // through. The applied 1.0.5 further down is below it too.
  backend_.route("POST", kPath,
                 {MockBackend::Answer::json(200, R"({"code":"1","state":"success","info":{"version":"1.4.0",)"
                                                 R"("hasUpdate":true,"minSupportedVersion":"1.1.0"}})")});
  // Lays out a package as far as this test needs one: a folder and its manifest. Shipping into a
  // folder that is already there overwrites the manifest, which is how the update in place is
  // played. The doubled braces are fmt's way to write a single one.
  auto ship = [](const fs::path& folder, std::string_view version) {
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.json") << fmt::format(R"({{"agentId":"sales-agent","version":"{}"}})", version);
  };
  // A start of the application: the registry step, then the gate as the sales agent's start asks it.
  auto start = [&](std::string_view app_version, const fs::path& shipped) {
    // The registry step has to come first, because the gate compares the version it finds in the
    // registry file. A new Rig for each start brings an empty cache, as a new process would, so an
    // earlier answer cannot decide.
    component::bootstrap_component_registry(app_version, shipped);
    Rig rig(dir_.path(), settings_, "tok");
    return rig.decide("sales-agent");
  };
  // Reads the file again at each call, so the checks see what was saved and not an object in
  // memory. at() throws when the agent has no entry.
  auto entry = [] {
    return component::load_component_registry(*component::component_registry_path()).agents.at("sales-agent");
  };
  struct Row {
    const char* name;
    const char* first_folder;
    const char* second_folder;  // where the update puts the package; the first folder goes when it differs
  };
  const Row rows[] = {
      {"the package replaced in its folder", "app/sales-agent", "app/sales-agent"},
      {"the package in the new version's folder", "app-0.5.5/sales-agent", "app-0.6.0/sales-agent"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Without the file that SetUp or the previous row wrote, the first start has to enter the
    // shipped agent by itself.
    fs::remove(*component::component_registry_path());
    const fs::path first = dir_.path() / r.first_folder;
    const fs::path second = dir_.path() / r.second_folder;
    ship(first, "1.0.0");
    // Proves that the gate does refuse the old package; without this, the "Allow" after the update
    // would say little.
    EXPECT_EQ(start("0.5.5", first), "UpdateRequired[1.0.0|1.1.0|1.4.0]");
    EXPECT_EQ(entry().install_path, first.string());

    // With a folder for each version, the recorded install path no longer exists at the second
    // start. With a shared folder nothing may be removed, as the new package goes into the same
    // place.
    if (first != second) fs::remove_all(first.parent_path());
    ship(second, "1.2.0");
    EXPECT_EQ(start("0.6.0", second), "Allow");
    EXPECT_EQ(entry().current_version, "1.2.0");
    // The path must follow as well as the version, or the entry would point into the folder just
    // removed.
    EXPECT_EQ(entry().install_path, second.string());
    EXPECT_EQ(component::load_component_registry(*component::component_registry_path()).app.version, "0.6.0");
    // Clears the package away before the next row and before the part below, which ships into
    // "app" again.
    fs::remove_all(second.parent_path());
  }

  SCOPED_TRACE("an entry an apply wrote");
  // This version lies under the agent's install root, not in the application's shipped folder,
  // which is what sets the entry apart from the ones above.
  const fs::path applied = *component::agent_install_root("sales-agent") / "1.0.5";
  fs::create_directories(applied);
  component::Registry registry;
  component::AgentEntry written;
  written.current_version = "1.0.5";
  written.install_path = applied.string();
  written.data_dir = component::agent_data_dir("sales-agent").string();
  written.venv_python = (applied / ".venv/bin/python").string();
  // A previous version and a Python path of its own are fields that a rewrite from the shipped
  // manifest could lose, so they are filled in for the comparison at the end.
  written.previous_version = "1.0.0";
  registry.agents["sales-agent"] = written;
  ASSERT_TRUE(component::save_component_registry(*component::component_registry_path(), registry));
  const fs::path shipped = dir_.path() / "app" / "sales-agent";
  ship(shipped, "1.2.0");
  // The shipped 1.2.0 would satisfy the minimum of 1.1.0, so a refusal that names 1.0.5 shows that
  // the entry was not moved to the shipped package.
  EXPECT_EQ(start("0.6.0", shipped), "UpdateRequired[1.0.5|1.1.0|1.4.0]");
  // Compares the entry as a whole, so a start that kept the version but touched another field
  // would fail too.
  EXPECT_EQ(entry(), written);
}

}  // namespace
}  // namespace tovik::agent_host
