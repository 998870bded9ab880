/*
 * Exercises the path from a code folder to a running backend process.
 * `locate_sales_agent_blocking` picks a Python interpreter that has uvicorn and yields a layout;
 * `sales_agent_command` turns a layout and spawn input into a command, and `spawn_sales_agent`
 * starts the process. The tests build fake code folders with linked venvs, and the fake agent
 * writes its arguments, working folder and environment to a JSON record that is compared with the
 * expected values. Tests that read this record must first wait for the child to write it.
 */
#include "sales_agent/launch.h"

#include <signal.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/version.h"
#include "state/environment.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/fake_sales_agent.h"
#include "support/scoped_env.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tovik::testing::fake_sales_agent_dir;
using tovik::testing::link_venv;
using tovik::testing::make_fake_sales_agent_code;
using tovik::testing::TempDir;
using tovik::testing::Venv;

// Generous limit for an interpreter check that is expected to finish, so a slow machine doesn't
// turn a good candidate into a failure.
constexpr auto kLimit = std::chrono::seconds(60);

// The message names `.venv/bin/python` under the code folder, whichever other candidates were
// tried.
std::string not_found(const fs::path& d) {
  return "sales-agent venv not found at " + (d / ".venv/bin/python").string() +
         ". Run `scripts/ci-prepare-vantor-venv.sh`.";
}
// Used when an interpreter exists but lacks uvicorn. It names the `.venv` path even if the
// interpreter found was in `venv`, as one row of the table checks.
std::string no_uvicorn(const fs::path& d) {
  return "sales-agent venv exists but uvicorn isn't installed. Run `scripts/ci-prepare-vantor-venv.sh` to build the "
         "private venv at " +
         (d / ".venv/bin/python").string() + ".";
}

TEST(LocateSalesAgent, CandidateTable) {
  const fs::path built = fake_sales_agent_dir();
  // `make` prepares a folder under the row's own temporary directory or returns one from the
  // shared prebuilt tree. A null `want_error` marks a row that must succeed.
  struct Row {
    const char* label;
    std::function<fs::path(const fs::path& tmp)> make;  // answers the code folder
    std::string want_python;                            // relative to the code folder's parent; empty: an error
    std::function<std::string(const fs::path& d)> want_error;
  };
  const Row rows[] = {
      {".venv first",
       [](const fs::path& t) {
         make_fake_sales_agent_code(t / "d");
         link_venv(t / "d" / ".venv", Venv::uvicorn);
         link_venv(t / "d" / "venv", Venv::uvicorn);
         return t / "d";
       },
       "d/.venv/bin/python", nullptr},
      {".venv without uvicorn, then venv",
       [](const fs::path& t) {
         make_fake_sales_agent_code(t / "d");
         // The plain venv has an interpreter but no uvicorn, so the search has to go on to `venv`
         // rather than stop at the first Python that exists.
         link_venv(t / "d" / ".venv", Venv::plain);
         link_venv(t / "d" / "venv", Venv::uvicorn);
         return t / "d";
       },
       "d/venv/bin/python", nullptr},
      {"only the sibling agent's .venv", [&](const fs::path&) { return built / "sibling" / "sales-agent"; },
       "vantor-agent/.venv/bin/python", nullptr},
      {"none", [&](const fs::path&) { return built / "no-venv"; }, "", not_found},
      {"python a folder",
       [](const fs::path& t) {
         make_fake_sales_agent_code(t / "d");
         // The path exists but is a folder, so it must count as no interpreter at all: the
         // expected error is the "not found" one, not the one about uvicorn.
         fs::create_directories(t / "d" / ".venv" / "bin" / "python");
         return t / "d";
       },
       "", not_found},
      {"a venv without uvicorn", [&](const fs::path&) { return built / "no-uvicorn"; }, "", no_uvicorn},
      {"only venv, without uvicorn: the message names .venv",
       [](const fs::path& t) {
         make_fake_sales_agent_code(t / "d");
         link_venv(t / "d" / "venv", Venv::plain);
         return t / "d";
       },
       "", no_uvicorn},
      {"no code folder", [](const fs::path& t) { return t / "missing"; }, "",
       [](const fs::path& d) { return "sales-agent directory not found at " + d.string(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir t;
    const fs::path d = r.make(t.path());
    auto layout = locate_sales_agent_blocking(d, kLimit);
    // An empty `std::function` tests false. Error rows stop at `continue`, since there is no
    // layout to read after a failure.
    if (r.want_error) {
      ASSERT_FALSE(layout);
      EXPECT_EQ(layout.error().text(), r.want_error(d));
      continue;
    }
    ASSERT_TRUE(layout) << layout.error().text();
    // The expected path starts at the parent so that a sibling can be named too. For
    // `built/sibling/sales-agent` the parent is `built/sibling`, which gives
    // `built/sibling/vantor-agent/.venv/bin/python`.
    EXPECT_EQ(layout->python, d.parent_path() / r.want_python);
    EXPECT_EQ(layout->dir, d);
    EXPECT_EQ(layout->frontend_dist, std::optional<fs::path>(d / "frontend" / "dist"));
  }
}

TEST(LocateSalesAgent, FrontendOnlyWithARegularIndexFile) {
  TempDir t;
  const fs::path d = t.path() / "d";
  // Passing false leaves out the built frontend. Locating must still succeed, with `frontend_dist`
  // empty.
  make_fake_sales_agent_code(d, false);
  link_venv(d / ".venv", Venv::uvicorn);
  auto layout = locate_sales_agent_blocking(d, kLimit);
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->frontend_dist, std::nullopt);
  // Creates `index.html` itself as a folder, so a check for mere existence would wrongly report a
  // frontend.
  fs::create_directories(d / "frontend" / "dist" / "index.html");  // a folder is no entry file
  layout = locate_sales_agent_blocking(d, kLimit);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->frontend_dist, std::nullopt);
}

TEST(LocateSalesAgent, HangingCheckIsKilledAndPassedOver) {
  TempDir t;
  const fs::path d = t.path() / "d";
  make_fake_sales_agent_code(d);
  // An interpreter whose check never ends: it records its pid and waits.
  const fs::path hanging = d / ".venv" / "bin" / "python";
  fs::create_directories(hanging.parent_path());
  const fs::path pid_file = t.path() / "hanging.pid";
  // `$$` is the shell's pid, and `exec` keeps that pid while replacing the shell with `sleep`. The
  // recorded number therefore belongs to the process that hangs; without `exec`, `sleep` would be
  // a separate child that the pid check below couldn't see.
  std::ofstream(hanging) << "#!/bin/sh\necho $$ > " << pid_file.string() << "\nexec sleep 600\n";
  fs::permissions(hanging, fs::perms::owner_all);
  link_venv(d / "venv", Venv::uvicorn);

  // The short limit is the hanging check's alone: the good candidate's check gets all the time a busy machine needs.
  auto layout = locate_sales_agent_blocking(d, [&hanging](const fs::path& candidate) -> rt::Duration {
    if (candidate == hanging) return std::chrono::milliseconds(300);
    return kLimit;
  });
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->python, d / "venv" / "bin" / "python");
  const auto pid = std::stoi(tovik::testing::slurp(pid_file));
  // Signal 0 sends nothing and only asks whether the pid exists. A killed child that hasn't been
  // reaped still counts as existing, so a non-zero result means it was both ended and waited for.
  EXPECT_NE(::kill(pid, 0), 0) << "the hanging check is still running";
}

// The environment the fake agent recorded, once it has.
nlohmann::json wait_record(const fs::path& d) {
  const fs::path record = d / "fake-agent-record.json";
  // Starting the process returns before the agent has written anything, so the record is polled
  // for. `EXPECT_TRUE` is used because the fatal `ASSERT` macros can't be used in a function that
  // returns a value.
  EXPECT_TRUE(tovik::testing::eventually([&] { return fs::exists(record); })) << "the fake agent never started";
  return nlohmann::json::parse(tovik::testing::slurp(record));
}

class SpawnSalesAgent : public ::testing::Test {
 protected:
  // Data, log and home folders all point into the temporary directory. The proxy variables are
  // cleared in both spellings, since a proxy set on the host would otherwise change the
  // environment the tests compare.
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (t_.path() / "data-home").string());
    env_.set("VANTOR_TOVIK_LOG_DIR", (t_.path() / "logs").string());
    env_.set("TOVIK_HOME", (t_.path() / "tovik-home").string());
    for (const char* name :
         {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"})
      env_.set(name, std::nullopt);
  }

  // Goes through the real search, so spawn tests use the same kind of layout as production
  // callers. The venv is always linked before locating; the flag only decides whether a built
  // frontend exists.
  SalesAgentLayout layout(bool frontend) {
    make_fake_sales_agent_code(d_, frontend);
    link_venv(d_ / ".venv", Venv::uvicorn);
    auto l = locate_sales_agent_blocking(d_, kLimit);
    EXPECT_TRUE(l) << l.error().text();
    return *l;
  }

  // Asks for a free port on each call, so a test that compares the port must keep the returned
  // input and not call this again.
  SalesAgentSpawn spawn_input(BridgeConfig bridge = {}) {
    return {tovik::testing::free_port(), t_.path() / "root" / "data", t_.path() / "root" / "materials",
            std::move(bridge)};
  }

  TempDir t_;
  // Initialised from `t_`, so it must stay declared after it: members are constructed in
  // declaration order.
  fs::path d_ = t_.path() / "code";
  tovik::testing::ScopedEnv env_;
};

TEST_F(SpawnSalesAgent, ExactArgvFolderAndEnvironment) {
  // Clears any inherited value so that the child's `PYTHONPATH` is expected to be the code folder
  // alone.
  env_.set("PYTHONPATH", std::nullopt);
  env_.set("HTTPS_PROXY", "http://proxy.example:3128");
  const auto in = spawn_input({true, "s3cret", 18791});
  auto child = spawn_sales_agent(layout(true), in);
  ASSERT_TRUE(child) << child.error().text();
  const auto rec = wait_record(d_);
  const std::vector<std::string> argv = {(d_ / ".venv/bin/python").string(),
                                         "-X",
                                         "utf8",
                                         "-u",
                                         "-m",
                                         "uvicorn",
                                         "backend.main:app",
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(in.port),
                                         "--timeout-graceful-shutdown",
                                         "3"};
  EXPECT_EQ(rec["argv"].get<std::vector<std::string>>(), argv);
  EXPECT_EQ(rec["cwd"], d_.string());
  const auto& env = rec["env"];
  // One database file is expected under two variable names, inside the data folder of the spawn
  // input.
  const std::string db = (t_.path() / "root" / "data" / "sales-agent.sqlite3").string();
  const std::map<std::string, std::string> want = {
      {"PYTHONPATH", d_.string()},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"VANTOR_TOVIK_APP_VERSION", std::string(core::kAppVersion)},
      {"TOVIK_HOME", (t_.path() / "tovik-home").string()},
      {"VANTOR_HOME", (t_.path() / "tovik-home").string()},
      {"VANTOR_DISABLE_LOCAL_STT", "1"},
      {"API_PORT", std::to_string(in.port)},
      {"API_HOST", "127.0.0.1"},
      {"SALES_AGENT_DB_PATH", db},
      {"CUSTOMER_DB_PATH", db},
      {"SALES_AGENT_MATERIAL_DIR", (t_.path() / "root" / "materials").string()},
      {"SALES_AGENT_FRONTEND_DIST", (d_ / "frontend" / "dist").string()},
      {"HTTPS_PROXY", "http://proxy.example:3128"},
      {"NO_PROXY", "localhost,127.0.0.1,::1"},
      {"PELLRIN_GATEWAY_URL", "http://127.0.0.1:18791"},
      {"PELLRIN_BRIDGE_SECRET", "s3cret"},
  };
  // `value` with a default reports a missing variable as `<unset>` next to its name, where a plain
  // lookup would give a less helpful failure.
  for (const auto& [name, value] : want) EXPECT_EQ(env.value(name, "<unset>"), value) << name;
  // Their values depend on the build or surroundings, so presence is checked here; the environment
  // name is then compared with what `state` itself reports.
  for (const char* name : {"VANTOR_TOVIK_ENV", "VANTOR_TOVIK_API_BASE_URL"}) EXPECT_TRUE(env.contains(name)) << name;
  EXPECT_EQ(env["VANTOR_TOVIK_ENV"], std::string(state::app_env_name(state::app_env())));
}

TEST_F(SpawnSalesAgent, ConditionalVariables) {
  struct Row {
    const char* label;
    std::optional<std::string> inherited_pythonpath;
    bool frontend;
    BridgeConfig bridge;
    std::string want_pythonpath;  // "$" stands for the code folder
    bool want_frontend;
    bool want_bridge;
  };
  // The bridge variables need both the switch and a non-empty secret: `{false, "k", 1}` and
  // `{true, "", 1}` give neither. Two spaces count as a secret, so the value isn't trimmed.
  const Row rows[] = {
      {"inherited PYTHONPATH follows the code folder", "/x:/y", true, {true, "k", 1}, "$:/x:/y", true, true},
      {"no frontend, bridge off", std::nullopt, false, {false, "k", 1}, "$", false, false},
      {"bridge on with an empty secret", std::nullopt, true, {true, "", 1}, "$", true, false},
      {"a secret of spaces counts", std::nullopt, true, {true, "  ", 1}, "$", true, true},
  };
  const SalesAgentLayout with = layout(true);
  SalesAgentLayout without = with;
  // Only the frontend path differs between the two layouts, so the frontend rows need no second
  // code folder.
  without.frontend_dist.reset();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    env_.set("PYTHONPATH", r.inherited_pythonpath);
    // Only the command is built and inspected; no process starts, which keeps the table fast.
    const auto cmd = sales_agent_command(r.frontend ? with : without, spawn_input(r.bridge), {});
    std::string want = r.want_pythonpath;
    // Swaps the leading `$` for the real folder: `$:/x:/y` becomes the code folder followed by
    // `:/x:/y`.
    want.replace(0, 1, d_.string());
    EXPECT_EQ(cmd.env_value("PYTHONPATH"), want);
    EXPECT_EQ(cmd.env_value("SALES_AGENT_FRONTEND_DIST").has_value(), r.want_frontend);
    EXPECT_EQ(cmd.env_value("PELLRIN_GATEWAY_URL").has_value(), r.want_bridge);
    EXPECT_EQ(cmd.env_value("PELLRIN_BRIDGE_SECRET").has_value(), r.want_bridge);
    EXPECT_EQ(cmd.env_value("SALES_AGENT_DB_PATH"), cmd.env_value("CUSTOMER_DB_PATH"));
  }
}

// Repeats the `PYTHONPATH` rule with a real process, to show that the built environment is what
// the child receives. The default `BridgeConfig` must also leave the gateway URL out.
TEST_F(SpawnSalesAgent, InheritedPythonPathReachesTheChild) {
  env_.set("PYTHONPATH", "/somewhere/else");
  auto child = spawn_sales_agent(layout(false), spawn_input());
  ASSERT_TRUE(child) << child.error().text();
  const auto rec = wait_record(d_);
  EXPECT_EQ(rec["env"]["PYTHONPATH"], d_.string() + ":/somewhere/else");
  EXPECT_FALSE(rec["env"].contains("SALES_AGENT_FRONTEND_DIST"));
  EXPECT_FALSE(rec["env"].contains("PELLRIN_GATEWAY_URL"));
}

TEST_F(SpawnSalesAgent, DroppingTheHandleEndsTheChild) {
  // Kept outside the block because the handle, which knows the pid, is gone once the block ends.
  std::uint32_t pid = 0;
  {
    auto child = spawn_sales_agent(layout(false), spawn_input());
    ASSERT_TRUE(child) << child.error().text();
    pid = child->id();
    (void)wait_record(d_);
    // Having waited for the record, the test knows the agent really ran. Without this check, a
    // child that had ended by itself would pass the final expectation.
    ASSERT_TRUE(tovik::testing::process_alive(pid));
  }
  // Polls because the process may take a moment to disappear after the handle is destroyed.
  EXPECT_TRUE(tovik::testing::eventually([&] { return !tovik::testing::process_alive(pid); }));
}

TEST_F(SpawnSalesAgent, AnInterpreterThatCannotStartFails) {
  // The layout is built by hand because locating would reject a missing interpreter before any
  // spawn was tried. The error must name that interpreter's path.
  SalesAgentLayout l{d_ / "nope" / "python", d_, std::nullopt};
  auto child = spawn_sales_agent(l, spawn_input());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "failed to spawn sales-agent backend (" + l.python.string() + ")");
}

}  // namespace
}  // namespace tovik::sales_agent
