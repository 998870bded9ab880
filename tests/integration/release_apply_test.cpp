// The release apply behind agent_install and component_apply, through the dispatcher: packages built per test,
// served by the stand-in backend over loopback, unpacked against a real registry, started as the stand-in agent
// backend (a stub "uvicorn" run by the real Python through the package's interpreter link) with the host's
// intervals shortened; the gateway a plug-in sync restarts is the stand-in gateway.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_host/agent_commands.h"
#include "agent_host/host.h"
#include "agent_host/release_apply.h"
#include "app/commands.h"
#include "component/registry.h"
#include "gateway/commands.h"
#include "platform/known_folders.h"
#include "sales_agent/settings.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "state/environment.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/mock_backend.h"
#include "support/page_call.h"
#include "support/quick_agent_host.h"
#include "support/scoped_env.h"

namespace tovik::agent_host {
namespace {

// The copy a rollback from 1.1.0 takes of the databases it leaves, at the tests' clock.
constexpr const char* kSavedBeforeRollback = "agent-1.1.0-before-rollback-20261214T233000Z.sqlite3";

namespace fs = std::filesystem;
namespace as = agent_status;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using tovik::testing::eventually;
using tovik::testing::free_port;
using tovik::testing::MockBackend;
using tovik::testing::slurp;
using tovik::testing::TempDir;

// A built package as the tests need it: where the zip lies, and the digest and size the build
// script printed for it. release() puts the digest into the release it serves; the size serves the
// download-progress test, which halves it to announce a total that is too small.
struct Package {
  fs::path path;
  std::string sha512;
  std::uint64_t size = 0;
};

// One phase and percent of "agent:apply-progress".
struct Progress {
  std::string phase;
  double percent = 0;
  // Compares both members, the percent exactly. That holds for the values the tests compare this
  // way, 0 and 100; percents in between are compared with a tolerance or not at all.
  friend bool operator==(const Progress&, const Progress&) = default;
  // Lets GoogleTest print a failed comparison as "download 0" instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Progress& p) { return os << p.phase << " " << p.percent; }
};

// Holds an apply at one named step (ApplySettings::at_step) until the test lets it go on.
class StepPause {
 public:
  // Takes the name of the step to hold. The object is good for one hold: its two flags go from
  // false to true and are not set back, so a test with several cases makes a new pause for each.
  explicit StepPause(std::string step) : step_(std::move(step)) {}
  // The hook; blocks the apply's step on the blocking pool.
  void operator()(std::string_view step) {
    // Steps with another name pass straight through, so the hook can stay installed for the whole
    // apply and hold it at one place.
    if (step != step_) return;
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    // The wait gives the mutex up, so reached() and resume() can get in. It tests a flag rather
    // than counting on the notification, so a resume() that comes before the step is not lost: the
    // step then finds resumed_ set and goes on at once.
    changed_.wait(lock, [&] { return resumed_; });
  }
  // Waits until the apply stands at the step, at most 30 seconds. False means the step did not
  // come in time; the caller can then still resume and fail, instead of hanging.
  bool reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
  }
  // Lets the held step go on. The flag stays set, so calling this is also right when the step was
  // not reached yet: a late arrival does not block.
  void resume() {
    std::lock_guard lock(mutex_);
    resumed_ = true;
    changed_.notify_all();
  }

 private:
  const std::string step_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool resumed_ = false;
};

class ReleaseApplyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The home is switched before a test runs, because plug-ins are copied below tovik_home_dir()
    // and tests write and delete there.
    tovik::testing::use_sandbox_home();
    ::setenv("PYTHONPATH", (tovik::testing::fixtures_dir() / "fake_agent_backend").c_str(), 1);
  }

  void SetUp() override {
    // The folder is captured by value, so the resolver does not depend on the fixture's members.
    // It is process-wide state: the install roots, the data folders and the registry path are
    // found through it, and TearDown clears it again.
    component::set_local_data_dir_resolver([dir = dir_.path() / "local"]() -> Result<fs::path> { return dir; });
    // The agent core: the stand-in gateway, and the Python runtime the packages' interpreters are linked to.
    tovik::testing::make_fake_core(core_, false);
    fs::create_directories(core_ / ".python" / "bin");
    // A package's interpreter is a link to this path. Without the link here, an installed agent
    // would have no interpreter to start with.
    fs::create_symlink(tovik::testing::python(), core_ / ".python" / "bin" / "python");
    state_ = std::make_shared<state::AppState>(dir_.path(), core_, dir_.path() / "sales", dir_.path() / "db",
                                               "key-0123456789", std::nullopt);
    tovik::testing::use_quick_agent_host(*host_settings_);
    // A rollback's copies are stamped 2026-12-14 23:30:00 UTC.
    host_settings_->clock = [] { return std::chrono::sys_days{std::chrono::December / 14 / 2026} + 23h + 30min; };
    // Free ports for the gateway here and for the sales agent below, so that a test does not meet
    // a service already running on the machine.
    gateway_settings_->gateway.port = free_port();
    gateway_settings_->gateway.probe_pause = 20ms;
    // Keeps the downloads inside the test's own folder. Several tests take the absence of this
    // "tmp" folder as the proof that an apply stopped before it prepared a download.
    apply_settings_->download_dir = dir_.path() / "tmp";
    sales_settings_->port = free_port();
    // The commands look up their state and settings among these managed objects, so they are
    // registered before the dispatcher is set and the first command can arrive.
    shell_.managed().manage(state_);
    shell_.managed().manage(host_settings_);
    shell_.managed().manage(gateway_settings_);
    shell_.managed().manage(apply_settings_);
    shell_.managed().manage(sales_settings_);
    shell_.managed().manage(runtime_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  void TearDown() override {
    // Agents are real child processes, so they are stopped before the runtime is let go and the
    // temporary folder is deleted. An id may be listed twice, or its agent may not be running or
    // installed; the answers are therefore ignored.
    for (const auto& id : ids_) (void)tovik::testing::page_call(shell_, "agent_stop", {{"agentId", id}});
    (void)tovik::testing::page_call(shell_, "gateway_stop");
    // Comes after the stops, which are commands and still need the runtime.
    runtime_.reset();
    component::set_local_data_dir_resolver({});
  }

  // A package of agent `id` at `version` on a fixed port of its own; `extra` is merged into its manifest.
  Package package(const std::string& id, const std::string& version, ordered_json extra = ordered_json::object(),
                  std::uint64_t pad = 0) {
    ordered_json m = {{"manifestVersion", 1},
                      {"agentId", id},
                      {"version", version},
                      {"requires", {{"app", ">=0.1.0"}}},
                      {"launch", {{"module", "demo_agent:app"}, {"port", free_port()}, {"fixedPort", true}}}};
    // The merge is shallow: a key in `extra` replaces the whole value of that key. {"launch":
    // {"module": ...}} therefore leaves a launch without a port, and {"requires": {}} a package
    // that requires nothing. A test that changes one launch value has to give the complete launch
    // object.
    m.update(extra);
    Package p;
    // The counter keeps two builds of one id and version apart, for example "live-1.0.0-0.zip" and
    // "live-1.0.0-1.zip". The file name is also the path the backend serves it at, so equal names
    // would share one route.
    p.path = dir_.path() / "packages" / fmt::format("{}-{}-{}.zip", id, version, counter_++);
    fs::create_directories(p.path.parent_path());
    const std::string cmd =
        fmt::format("python3 '{}' --package '{}' '{}' {}",
                    (tovik::testing::fixtures_dir() / "make_packages.py").string(), p.path.string(), m.dump(), pad);
    // The script reports on its standard output, which is collected whole and parsed as JSON. If
    // the script cannot be run or prints nothing, the parse of the empty text throws and the test
    // fails here rather than later with an empty digest.
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    const auto info = nlohmann::json::parse(out);
    p.sha512 = info["sha512"];
    p.size = info["size"];
    return p;
  }

  // The release of `p`, served at "/pkg/<its file name>"; with no answer given, its bytes with their length.
  ordered_json release(const std::string& id, const std::string& version, const Package& p,
                       std::optional<MockBackend::Answer> answer = std::nullopt) {
    const std::string path = "/pkg/" + p.path.filename().string();
    // The route has a single answer. A test passes its own to hold the response back, stall it
    // after some bytes or leave out its length, while the release still carries the digest of the
    // whole package.
    backend_.route("GET", path, {answer.value_or(MockBackend::Answer::of_file(p.path.string()))});
    // The app requirement is the same text as in package(), since the apply compares the two as
    // text. No artifact.size is given; tests that need one add it. The keys the release names can
    // be overwritten afterwards, without building the package again.
    return {{"componentId", "agent/" + id},
            {"version", version},
            {"artifact", {{"url", backend_.url() + path}, {"sha512", p.sha512}}},
            {"requires", {{"app", ">=0.1.0"}}}};
  }

  // component_apply as the page calls it; the agent is stopped when the test ends.
  Result<ordered_json> apply(const ordered_json& manifest, std::optional<bool> restart = std::nullopt) {
    // `restart` is left out of the arguments unless the test gives it, so a plain apply(manifest)
    // exercises the command's own default, which starts the agent.
    ordered_json args = {{"manifest", manifest}};
    if (restart) args["restart"] = *restart;
    // Drops the six characters of "agent/", so "agent/demo" is noted as "demo". It is noted before
    // the call, so the agent is stopped even if the apply fails half-way. The id must have the
    // prefix: a shorter one such as "agen" would throw here, which is why the tests of malformed
    // ids call the command directly.
    ids_.push_back(manifest["componentId"].get<std::string>().substr(6));
    return tovik::testing::page_call(shell_, "component_apply", std::move(args));
  }
  // An unexpected success is turned into its JSON text, so a comparison with the expected error
  // fails and shows what was answered.
  static std::string error_of(const Result<ordered_json>& r) { return r ? r->dump() : r.error().text(); }
  // The whole answer of a successful apply. The comparison covers the null "blocked" as well, and
  // the order of the keys counts in an ordered_json, so they stand in the order the command writes
  // them.
  static ordered_json applied(const std::string& id, const std::string& version) {
    return {{"applied", true}, {"version", version}, {"blocked", nullptr}, {"message", id + " updated to " + version}};
  }

  // Payloads of one event name, in the order they were emitted, starting at from_. A test that
  // moves from_ forward thereby forgets what its preparation emitted.
  std::vector<ordered_json> events(std::string_view name) const {
    std::vector<ordered_json> out;
    const auto all = shell_.events();
    for (std::size_t i = from_; i < all.size(); ++i)
      if (all[i].event == name) out.push_back(all[i].payload);
    return out;
  }
  // Several agents share one event stream, so the payloads are filtered by agent.
  std::vector<Progress> progress(const std::string& id) const {
    std::vector<Progress> out;
    for (const auto& p : events("agent:apply-progress"))
      if (p["agentId"] == id) out.push_back({p["phase"], p["percent"].get<double>()});
    return out;
  }
  // The phases in order, runs of "download" after the first folded into one.
  std::vector<std::string> phases(const std::string& id) const {
    std::vector<std::string> out;
    // The number of download events depends on how the body arrives, so a run of them counts once:
    // download 0, download 40, download 100, verify gives "download", "verify". A repeat of
    // another phase is kept and would show up in the comparison.
    for (const auto& p : progress(id))
      if (out.empty() || !(p.phase == "download" && out.back() == "download")) out.push_back(p.phase);
    return out;
  }
  // The newest status of the agent since from_, or nothing if it had none. Nothing is a result in
  // its own right: it shows that an operation did not touch the agent.
  std::optional<ordered_json> last_status(const std::string& id) const {
    std::optional<ordered_json> out;
    for (const auto& p : events("agent:status"))
      if (p["agentId"] == id) out = p;
    return out;
  }
  // True while the newest status is Running on exactly this port; a later status of another kind
  // makes it false again. The status does not tell which version runs, so the tests look at
  // launches() or processes_in() for that.
  bool running(const std::string& id, std::uint16_t port) const {
    return last_status(id) == agent_status_event(id, as::Running{port});
  }

  // Read from disk at each call, so the tests see what was really saved. A copy taken earlier does
  // not follow later changes.
  component::Registry registry() const {
    return component::load_component_registry(*component::component_registry_path());
  }
  static fs::path root(const std::string& id) { return *component::agent_install_root(id); }
  fs::path downloads() const { return dir_.path() / "tmp" / "tovik-agent-download"; }
  static std::vector<nlohmann::json> launches(const fs::path& folder) {
    std::vector<nlohmann::json> out;
    if (!fs::exists(folder / "launches.log")) return out;
    for (const auto& line : tovik::testing::lines_of(slurp(folder / "launches.log")))
      out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // File names in sorted order, because a directory gives them in no fixed order. A folder that
  // does not exist reads as empty, so an empty listing means "nothing is left there", not "the
  // folder is there".
  static std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<ordered_json> rollback(const std::string& id) {
    return tovik::testing::page_call(shell_, "component_rollback", {{"agentId", id}});
  }
  Result<ordered_json> uninstall(const std::string& id, bool delete_data) {
    return tovik::testing::page_call(shell_, "agent_uninstall", {{"agentId", id}, {"deleteData", delete_data}});
  }
  // The answer of a rollback that also put the data back. A rollback that could not do so says
  // more in "message", and those tests compare the message by itself.
  static ordered_json rolled_back(const std::string& id, const std::string& version) {
    return {
        {"applied", true}, {"version", version}, {"blocked", nullptr}, {"message", id + " rolled back to " + version}};
  }
  // Goes through agent_data_dir() rather than joining the id itself, since the folder's name can
  // differ from the id, as the sales agent's does.
  static fs::path data(const std::string& id) { return component::agent_data_dir(id) / "data"; }
  // Holds the snapshots an update takes and the copies a rollback takes. It lies beside the data
  // folder, so copies do not mix with the live databases.
  static fs::path backups(const std::string& id) { return component::agent_data_dir(id) / ".backups"; }
  // Installs `id` at 1.0.0 and updates it to 1.1.0 on one fixed port; with start, it runs 1.1.0 when this returns.
  // The databases hold "1.0.0 rows" before the update (saved by it) and "1.1.0 rows" after it.
  std::uint16_t installed_twice(const std::string& id, bool start = true, ordered_json launch1 = nullptr) {
    // Both versions use this one port unless launch1 says otherwise, so after a rollback the agent
    // is looked for on the port it had before.
    const std::uint16_t port = free_port();
    const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
    if (launch1.is_null()) launch1 = launch;
    // Installed without a start, so the 1.0.0 folder has no launch line yet. A test that rolls
    // back can then expect exactly one, made by the rollback.
    EXPECT_EQ(apply(release(id, "1.0.0", package(id, "1.0.0", {{"launch", launch1}})), false), applied(id, "1.0.0"));
    fs::create_directories(data(id));
    // Plain text, not a real database: it shows simply whose rows a file holds, and the copy made
    // of it has to be identical.
    std::ofstream(data(id) / "agent.sqlite3") << "1.0.0 rows";
    EXPECT_EQ(apply(release(id, "1.1.0", package(id, "1.1.0", {{"launch", launch}})), start), applied(id, "1.1.0"));
    // Written after the update has answered, so the snapshot it took still says "1.0.0 rows" and
    // the two periods can be told apart.
    std::ofstream(data(id) / "agent.sqlite3") << "1.1.0 rows";
    if (start) {
      EXPECT_TRUE(eventually([&] { return running(id, port); }));
    }
    // Moved last, after the wait for the running status. A later running() is then satisfied only
    // by a status the test's own operation caused, not by the start made here.
    from_ = shell_.events().size();
    return port;
  }

  // The folders the live processes below the agent's install root work in, one per process (a pruned folder's
  // processes too: their folder reads "... (deleted)").
  static std::vector<std::string> processes_in(const fs::path& install_root) {
    std::vector<std::string> out;
    // The closing slash keeps neighbours out: the root of "demo" must not match a process working
    // below "demo2".
    const std::string prefix = install_root.string() + "/";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      // Process folders in /proc are named by number alone; entries such as "self" or "sys" are
      // skipped.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process can end between the listing and this read, or belong to a user whose folder may
      // not be read. Both give an error here and are passed over.
      std::error_code gone;
      const std::string cwd = fs::read_symlink(e.path() / "cwd", gone).string();
      if (!gone && cwd.starts_with(prefix)) out.push_back(cwd);
    }
    return out;
  }
  // The agent's host, once a start or a stop has made it.
  std::shared_ptr<AgentHost> host_of(const std::string& id) {
    // Does not wait for the lock. Null means either that the map is in use just now or that the
    // agent has no host yet, so callers check the pointer before they use it.
    auto hosts = state_->agent_hosts.try_read();
    if (!hosts) return nullptr;
    auto it = (*hosts)->find(id);
    return it == (*hosts)->end() ? nullptr : it->second;
  }

  // Puts an answer into the cache, so that a test can see the next update clear it; a cache that
  // was empty from the start would prove nothing.
  void cache_gate_answer() {
    auto w = state_->force_gate_cache.try_write();
    ASSERT_TRUE(w);
    **w = state::ForceGateAnswer{};
  }
  // A cache that is locked at this moment reads as "not empty", so true is a firm statement.
  bool gate_cache_empty() {
    auto w = state_->force_gate_cache.try_write();
    return w && !(**w).has_value();
  }

  // Declared first because the members below take their paths from it in their initializers, and
  // because it is then destroyed after them, when nothing uses the folder any longer.
  TempDir dir_;
  fs::path core_ = dir_.path() / "core";
  shell::HeadlessShell shell_;
  MockBackend backend_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<AgentHostSettings> host_settings_ = std::make_shared<AgentHostSettings>();
  std::shared_ptr<gateway::GatewayCommandSettings> gateway_settings_ =
      std::make_shared<gateway::GatewayCommandSettings>();
  std::shared_ptr<ApplySettings> apply_settings_ = std::make_shared<ApplySettings>();
  std::shared_ptr<sales_agent::SalesAgentSettings> sales_settings_ =
      std::make_shared<sales_agent::SalesAgentSettings>();
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>(rt::RuntimeOptions{4, 8});
  // Agents to stop at the end. Tests that call a command directly instead of using apply() add
  // their ids themselves.
  std::vector<std::string> ids_;
  // Makes package names and the extra backend paths unique within one test.
  int counter_ = 0;
  // Events before this index are no longer looked at.
  std::size_t from_ = 0;
};

TEST_F(ReleaseApplyTest, FirstInstallThenUpdateKeepsTwoVersionsSnapshotsAndRestartsFromTheNewFolder) {
  // One port for the three versions. The status "running on this port" is then the same before and
  // after an update, and the launch logs have to tell the versions apart.
  const std::uint16_t port = free_port();
  const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
  // The outer braces make a list with one entry, an object with a source in the package and a
  // target in the home.
  const ordered_json plugins = {{"pluginsToSync", {{{"source", "plugins/demo"}, {"target", "~/.tovik/plugins/demo"}}}}};
  const Package v1 = package("demo", "1.0.0", {{"launch", launch}, {"vantorIntegration", plugins}});

  ASSERT_EQ(apply(release("demo", "1.0.0", v1)), applied("demo", "1.0.0"));
  auto entry = registry().agents.at("demo");
  const fs::path folder1 = root("demo") / "1.0.0";
  EXPECT_EQ(entry.current_version, "1.0.0");
  EXPECT_EQ(entry.install_path, folder1.string());
  EXPECT_EQ(entry.venv_python, (folder1 / ".venv" / "bin/python").string());
  EXPECT_EQ(entry.data_dir, component::agent_data_dir("demo").string());
  EXPECT_EQ(entry.port, port);
  EXPECT_EQ(entry.previous_version, std::nullopt);
  EXPECT_TRUE(entry.enabled);
  EXPECT_EQ(registry().app.version, apply_settings_->app_version);
  // The first install had no databases to save, so not even the backup folder is made.
  EXPECT_FALSE(fs::exists(component::agent_data_dir("demo") / ".backups"));
  EXPECT_TRUE(fs::exists(state::tovik_home_dir() / "plugins" / "demo" / "plugin.json"));
  EXPECT_THAT(phases("demo"), ElementsAre("download", "verify", "install", "plugins", "complete"));
  // The 0 is announced before a byte has arrived, so the page can show the download at once.
  EXPECT_EQ(progress("demo").front(), (Progress{"download", 0}));
  // The payload of this event is the bare id, not an object with an agentId.
  EXPECT_EQ(events("agent:update-complete"), std::vector<ordered_json>{ordered_json("demo")});
  // The synced plug-in restarted the gateway.
  EXPECT_FALSE(events("gateway:status").empty());
  ASSERT_TRUE(eventually([&] { return running("demo", port); }));
  ASSERT_EQ(launches(folder1).size(), 1u);

  // The update: the databases are saved under the running version first, the agent restarts from the new folder.
  const fs::path data = component::agent_data_dir("demo") / "data";
  fs::create_directories(data);
  std::ofstream(data / "agent.sqlite3") << "not a database, copied byte for byte";
  // The cached answer was formed with 1.0.0 installed. The check below that it is gone shows that
  // an update does not leave it to be used for the new version.
  cache_gate_answer();
  const Package v2 = package("demo", "1.1.0", {{"launch", launch}});
  ASSERT_EQ(apply(release("demo", "1.1.0", v2)), applied("demo", "1.1.0"));
  const fs::path folder2 = root("demo") / "1.1.0";
  entry = registry().agents.at("demo");
  EXPECT_EQ(entry.current_version, "1.1.0");
  EXPECT_EQ(entry.previous_version, "1.0.0");
  EXPECT_EQ(entry.install_path, folder2.string());
  // The snapshot carries the version that is being left, 1.0.0, not the one being installed: it is
  // what a rollback to 1.0.0 will look for.
  EXPECT_EQ(slurp(component::agent_data_dir("demo") / ".backups" / "agent-1.0.0.sqlite3"),
            "not a database, copied byte for byte");
  EXPECT_TRUE(gate_cache_empty());
  EXPECT_THAT(listing(root("demo")), ElementsAre("1.0.0", "1.1.0"));
  // Waiting for the status alone would not do: events are counted from the start of the test and
  // the port is unchanged, so the old version's status would satisfy it at once. The launch line
  // in the new folder shows that the new version has started.
  ASSERT_TRUE(eventually([&] { return running("demo", port) && launches(folder2).size() == 1; }));
  EXPECT_EQ(launches(folder1).size(), 1u);
  // The old process must be gone, or two versions would work on one port and one set of databases.
  EXPECT_FALSE(tovik::testing::process_alive(launches(folder1)[0]["pid"].get<int>()));

  // A third version leaves the current and the previous one.
  ASSERT_EQ(apply(release("demo", "1.2.0", package("demo", "1.2.0", {{"launch", launch}}))), applied("demo", "1.2.0"));
  // The previous version is now 1.1.0, so the folder of 1.0.0 is pruned. Keeping two is what makes
  // a rollback possible without a download.
  EXPECT_THAT(listing(root("demo")), ElementsAre("1.1.0", "1.2.0"));
  EXPECT_EQ(events("agent:update-complete").size(), 3u);
}

TEST_F(ReleaseApplyTest, RestartFalseLeavesTheRunningAgentAloneAndStillAnnouncesCompletion) {
  const std::uint16_t port = free_port();
  const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
  ASSERT_EQ(apply(release("calm", "1.0.0", package("calm", "1.0.0", {{"launch", launch}}))), applied("calm", "1.0.0"));
  ASSERT_TRUE(eventually([&] { return running("calm", port); }));
  ASSERT_EQ(launches(root("calm") / "1.0.0").size(), 1u);
  const int pid = launches(root("calm") / "1.0.0")[0]["pid"].get<int>();
  // The number of statuses before the update. An equal number afterwards shows that the agent was
  // not stopped and started again in between, which its final status alone would not show.
  const auto statuses = events("agent:status").size();

  ASSERT_EQ(apply(release("calm", "2.0.0", package("calm", "2.0.0", {{"launch", launch}})), false),
            applied("calm", "2.0.0"));
  EXPECT_EQ(registry().agents.at("calm").current_version, "2.0.0");
  EXPECT_EQ(events("agent:status").size(), statuses);
  EXPECT_TRUE(tovik::testing::process_alive(pid));
  // The new version is installed and recorded, yet has not run; it waits for the next start.
  EXPECT_TRUE(launches(root("calm") / "2.0.0").empty());
  const auto all = progress("calm");
  EXPECT_EQ(all.back(), (Progress{"complete", 100}));
  EXPECT_EQ(events("agent:update-complete").back(), ordered_json("calm"));
}

TEST_F(ReleaseApplyTest, ReapplyingTheInstalledVersionWithAPackageOfAnotherVersionKeepsTheLiveFolderAndAgent) {
  const std::uint16_t port = free_port();
  const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
  ASSERT_EQ(apply(release("live", "1.0.0", package("live", "1.0.0", {{"launch", launch}}))), applied("live", "1.0.0"));
  ASSERT_TRUE(eventually([&] { return running("live", port); }));
  const fs::path folder = root("live") / "1.0.0";
  const std::string manifest_before = slurp(folder / "manifest.json");
  ASSERT_EQ(launches(folder).size(), 1u);
  const int pid = launches(folder)[0]["pid"].get<int>();
  const auto statuses = events("agent:status").size();

  // The release says 1.0.0 while the zip holds a manifest that says 2.0.0. The digest is right, so
  // the mismatch comes to light only after unpacking, while the live folder of the same version is
  // in use.
  const auto r = apply(release("live", "1.0.0", package("live", "2.0.0", {{"launch", launch}})));
  EXPECT_EQ(error_of(r), "package manifest version '2.0.0' != release '1.0.0'");
  EXPECT_EQ(slurp(folder / "manifest.json"), manifest_before);
  // The live folder is there and the package was unpacked beside it: no staging folder remains.
  // The process below still has the folder it was started from.
  EXPECT_THAT(listing(root("live")), ElementsAre("1.0.0"));
  EXPECT_TRUE(tovik::testing::process_alive(pid));
  EXPECT_EQ(events("agent:status").size(), statuses);
  // A failed apply of the current version must not record it as its own predecessor.
  EXPECT_EQ(registry().agents.at("live").previous_version, std::nullopt);
}

TEST_F(ReleaseApplyTest, DownloadProgressFollowsTheTotalTheReleaseOrTheResponseGives) {
  struct Case {
    const char* name;
    // When a size is set it is written into the release as it stands, 0 included.
    std::optional<std::uint64_t> size;  // artifact.size; the package's own size when 0 is not meant
    bool length;                        // the response's Content-Length
    bool size_below_body;
    const char* expect;  // "zero": every download event 0; "hundred": ends at 100; "above": ends above 100
  };
  // A size in the release goes before the response's length, even when it is 0: with 0 the percent
  // stays 0 although the length is known. Only without a size is the length used, and with neither
  // there is no total and the percent stays 0.
  const std::vector<Case> cases = {
      {"no size, no length", std::nullopt, false, false, "zero"},
      {"size 0 with a length", 0, true, false, "zero"},
      {"no size, the length", std::nullopt, true, false, "hundred"},
      {"size below the body", std::nullopt, true, true, "above"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("prog{}", n++);
    // The padding of 600,000 makes the package large enough to arrive in several chunks, so there
    // is progress between the first event and the last.
    const Package p = package(id, "1.0.0", ordered_json::object(), 600'000);
    ordered_json manifest = release(id, "1.0.0", p, MockBackend::Answer::of_file(p.path.string(), c.length));
    if (c.size) manifest["artifact"]["size"] = *c.size;
    if (c.size_below_body) manifest["artifact"]["size"] = p.size / 2;
    // The apply succeeds in the four cases. The size is used to show progress; whether the body is
    // right is decided by its digest.
    ASSERT_EQ(apply(manifest, false), applied(id, "1.0.0"));

    std::vector<double> download;
    for (const auto& e : progress(id))
      if (e.phase == "download") download.push_back(e.percent);
    // Guards the loops below: with a single event a percent that stays at 0 or keeps its order
    // would prove nothing.
    ASSERT_GT(download.size(), 2u);  // the first 0, then one per chunk
    EXPECT_EQ(download.front(), 0);
    if (std::string_view(c.expect) == "zero") {
      for (double d : download) EXPECT_EQ(d, 0);
    } else if (std::string_view(c.expect) == "hundred") {
      EXPECT_DOUBLE_EQ(download.back(), 100);
      EXPECT_TRUE(std::is_sorted(download.begin(), download.end()));
    } else {
      // The percent is not capped. Half the size as the total gives about 200 at the end; an odd
      // size is rounded down by the division, so 601 bytes against 300 would give 200.33, hence
      // the tolerance of 1.
      EXPECT_NEAR(download.back(), 200, 1);
    }
    EXPECT_THAT(phases(id), ElementsAre("download", "verify", "install", "plugins", "complete"));
  }
}

TEST_F(ReleaseApplyTest, ABlockedPreflightAnswersWhyAndEmitsAndCreatesNothing) {
  const Package p = package("old", "1.0.0");
  ordered_json manifest = release("old", "1.0.0", p);
  // Changes the release alone. The preflight has just the release to go by, since nothing has been
  // downloaded yet.
  manifest["requires"]["app"] = ">=99.0.0";
  const auto r = apply(manifest);
  // Being blocked is an answer, not an error: the call succeeds with "applied" false and gives the
  // reason in "blocked".
  const ordered_json expected = {
      {"applied", false},
      {"version", nullptr},
      {"blocked", fmt::format("requires app >=99.0.0, but this app is {}", apply_settings_->app_version)},
      {"message", "preflight blocked: app version incompatible"}};
  EXPECT_EQ(r, expected);
  EXPECT_TRUE(shell_.events().empty());
  // Together with the empty request list this shows that the preflight comes before the download
  // folder is made and before the network is used.
  EXPECT_FALSE(fs::exists(dir_.path() / "tmp"));
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_FALSE(fs::exists(root("old")));
}

TEST_F(ReleaseApplyTest, ASecondApplyWaitsForTheFirstBeforeItsFirstEvent) {
  const Package a = package("first", "1.0.0");
  const Package b = package("second", "1.0.0");
  // Both applies are started without the apply() helper, so their ids are noted by hand. Neither
  // is started, as restart is false, but TearDown stops them in any case.
  ids_ = {"first", "second"};
  // The "hold" answer keeps the first apply inside its download until backend_.release(), and with
  // it the install lock. The test can then place the second apply exactly behind it, with no
  // sleep.
  auto first = tovik::testing::page_call_async(
      shell_, "component_apply",
      {{"manifest", release("first", "1.0.0", a, MockBackend::Answer::of_file(a.path.string()).with_mode("hold"))},
       {"restart", false}});
  ASSERT_TRUE(eventually([&] { return backend_.requests().size() == 1; }));
  auto second = tovik::testing::page_call_async(shell_, "component_apply",
                                                {{"manifest", release("second", "1.0.0", b)}, {"restart", false}});
  // The second has arrived at the lock. Checking for its events before this point would prove
  // nothing, as it might simply not have begun.
  ASSERT_TRUE(eventually([&] { return state_->install_lock.waiting() == 1; }));
  EXPECT_TRUE(progress("second").empty());

  backend_.release();
  EXPECT_EQ(first.get(), applied("first", "1.0.0"));
  EXPECT_EQ(second.get(), applied("second", "1.0.0"));
  // Every event of the first comes before the first event of the second.
  const auto all = shell_.events();
  // The position of the last event of "first" and of the first event of "second". The latter
  // begins at the size of the list as "not found yet", so the loop sets it just once.
  std::size_t last_first = 0, first_second = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& p = all[i].payload;
    // Most payloads are objects with an agentId, while "agent:update-complete" is the bare id;
    // both forms have to be recognised, or the last event of the first apply would be overlooked.
    const bool of_first = p.is_object() ? p.value("agentId", "") == "first" : p == "first";
    const bool of_second = p.is_object() ? p.value("agentId", "") == "second" : p == "second";
    if (of_first) last_first = i;
    if (of_second && first_second == all.size()) first_second = i;
  }
  EXPECT_LT(last_first, first_second);
}

// One case per step that can fail. Each agent is first installed at 1.0.0 without a start, then the failing
// apply of 2.0.0 asks for a restart: what it answers, which files it leaves, what the registry names, the agent's
// last status and the phases it announced.
TEST_F(ReleaseApplyTest, AFailureAtEachStepAnswersItsTextAndLeavesWhatThatStepLeaves) {
  // How far the apply came: nothing downloaded; the archive downloaded whole (and removed all the same); the new
  // version folder made.
  enum Left { kNothing, kArchive, kVersion };
  // A case changes one thing and lists the traces it must leave. Together the cases pin down the
  // order of the apply: unpacking and checking, then stopping the agent, plug-ins, registry,
  // start.
  struct Case {
    const char* name;
    // `manifest` receives values to lay over the finished release, `extra` values to build into
    // the package. A fault in the release goes into the first, one in the package's own manifest
    // into the second.
    std::function<void(const std::string& id, ordered_json& manifest, ordered_json& extra)> arrange;
    std::function<std::string(const std::string& id)> answer;  // the exact answer, or its start when it ends in '*'
    Left left;
    bool registry_new;  // the registry names 2.0.0
    bool stopped;       // the agent's last status is stopped (else it has none)
    std::vector<std::string> phases;
  };
  // The phases a failed apply has announced, up to and including the one it failed in; "complete"
  // is in none of them.
  const std::vector<std::string> until_verify = {"download", "verify"};
  const std::vector<std::string> until_install = {"download", "verify", "install"};
  const std::vector<std::string> until_plugins = {"download", "verify", "install", "plugins"};
  const std::vector<Case> cases = {
      {"send",
       [&](auto&, auto& m, auto&) { m["artifact"]["url"] = fmt::format("http://127.0.0.1:{}/pkg", free_port()); },
       [](auto&) { return std::string("download agent zip: *"); },
       kNothing,
       false,
       false,
       {"download"}},
      {"scheme",
       [&](auto&, auto& m, auto&) { m["artifact"]["url"] = "file:///etc/passwd"; },
       [](auto&) { return std::string("download agent zip: *"); },
       kNothing,
       false,
       false,
       {"download"}},
      {"status",
       [&](auto&, auto& m, auto&) { m["artifact"]["url"] = backend_.url() + "/missing"; },
       [](auto&) { return std::string("download agent zip: HTTP 404 Not Found"); },
       kNothing,
       false,
       false,
       {"download"}},
      {"chunk",
       [&](auto&, auto& m, auto&) {
         // A fresh path for the answer that breaks off. The connection is closed before the body
         // is complete, which has to be reported as a read error and not taken for a short but
         // whole archive.
         const std::string path = "/broken" + std::to_string(counter_++);
         backend_.route("GET", path,
                        {MockBackend::Answer::text(200, std::string(50000, 'x')).with_mode("close_early")});
         m["artifact"]["url"] = backend_.url() + path;
       },
       [](auto&) { return std::string("read chunk: *"); },
       kArchive,
       false,
       false,
       {"download"}},
      {"hash", [](auto&, auto& m, auto&) { m["artifact"]["sha512"] = std::string(128, '0'); },
       [](auto&) { return std::string("sha512 mismatch for *"); }, kArchive, false, false, until_verify},
      {"extraction",
       [&](auto&, auto& m, auto&) {
         const std::string path = "/garbage" + std::to_string(counter_++);
         // The digest given below belongs to this text, so the download passes verification and
         // the failure is that of the unpacking. Changing the text means changing the digest, or
         // the apply would already stop at the hash.
         const std::string body = "this is no archive";
         backend_.route("GET", path, {MockBackend::Answer::text(200, body)});
         m["artifact"]["url"] = backend_.url() + path;
         m["artifact"]["sha512"] =
             "1ce6c8b870c803cac77d7481a480490fa775a58144c606464df0e5fca58bf30051ab50eb71fcde76d58e991503561145203167b11"
             "2956e42d2aa1a243ea8dcac";
       },
       [](auto&) { return std::string("tar extract failed for *"); }, kArchive, false, false, until_install},
      {"agentId", [](auto&, auto&, auto& x) { x["agentId"] = "someone-else"; },
       [](auto& id) { return fmt::format("package manifest agentId 'someone-else' != release '{}'", id); }, kArchive,
       false, false, until_install},
      {"version", [](auto&, auto&, auto& x) { x["version"] = "2.0.1"; },
       [](auto&) { return std::string("package manifest version '2.0.1' != release '2.0.0'"); }, kArchive, false, false,
       until_install},
      {"requires missing", [](auto&, auto&, auto& x) { x["requires"] = ordered_json::object(); },
       [](auto&) { return std::string("package manifest missing requires.app (release requires '>=0.1.0')"); },
       kArchive, false, false, until_install},
      {"requires spacing",
       [](auto&, auto&, auto& x) {
         // The two requirements mean the same but are compared as text, so the extra space is
         // enough for a refusal.
         x["requires"] = {{"app", ">= 0.1.0"}};
       },
       [](auto&) { return std::string("package requires.app '>= 0.1.0' != release '>=0.1.0'"); }, kArchive, false,
       false, until_install},
      {"manifest unreadable", [](auto&, auto&, auto& x) { x["version"] = 7; },
       [](auto&) { return std::string("parse package manifest *"); }, kArchive, false, false, until_install},
      {"plug-in source out of bounds",
       [](auto&, auto&, auto& x) {
         // A source that climbs out of the unpacked package. It is refused during the install
         // phase, before the agent is stopped and before a file is copied.
         x["vantorIntegration"] = {{"pluginsToSync", {{{"source", "../x"}, {"target", "~/.tovik/plugins/x"}}}}};
       },
       [](auto&) { return std::string("plugin source outside the package: ../x"); }, kArchive, false, false,
       until_install},
      {"plug-in target out of bounds",
       [](auto&, auto&, auto& x) {
         // A target in the home but outside the plug-in folder. It is refused as early as a bad
         // source, so the 2.0.0 folder does not appear.
         x["vantorIntegration"] = {{"pluginsToSync", {{{"source", "plugins/demo"}, {"target", "~/elsewhere"}}}}};
       },
       [](auto&) { return std::string("plugin target outside *"); }, kArchive, false, false, until_install},
      {"plug-in copy",
       [](auto& id, auto&, auto& x) {
         // The target is a folder "demo" below this path, and a file stands where its parent must
         // go, so the copy itself fails. By then the agent is stopped and the 2.0.0 folder is in
         // place, but the registry is not yet written and still names 1.0.0.
         const fs::path blocker = state::tovik_home_dir() / "plugins" / ("blocker-" + id);
         fs::create_directories(blocker.parent_path());
         std::ofstream(blocker) << "a file where a folder must go";
         x["vantorIntegration"] = {
             {"pluginsToSync", {{{"source", "plugins/demo"}, {"target", "~/.tovik/plugins/blocker-" + id + "/demo"}}}}};
       },
       [](auto&) { return std::string("sync plugin *"); }, kVersion, false, true, until_plugins},
      {"start",
       [](auto&, auto&, auto& x) {
         // Replaces the whole launch, so the port is gone. That is noticed at the start, the
         // latest failure here: the registry already names 2.0.0 and the agent stays stopped.
         x["launch"] = {{"module", "demo_agent:app"}};
       },
       [](auto& id) { return fmt::format("agent {} has no port (dynamic ports not yet supported)", id); }, kVersion,
       true, true, until_plugins},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("step{}", n++);
    // A good 1.0.0 first, so that a failure has something it could damage. It is not started, so a
    // status seen later comes from the failing apply.
    ordered_json first = release(id, "1.0.0", package(id, "1.0.0"));
    first["artifact"]["fileName"] = id + "-first.zip";
    ASSERT_EQ(apply(first, false), applied(id, "1.0.0"));
    // Forgets the events of the first install; otherwise its "complete" would stand among the
    // phases of the failing one.
    from_ = shell_.events().size();
    ordered_json extra = ordered_json::object();
    ordered_json manifest;
    // Runs before the package is built, because `extra` has to be in the zip before its digest is
    // taken. The release does not exist yet at this point, so the case writes its changes into an
    // empty object.
    c.arrange(id, manifest, extra);
    const ordered_json arranged = manifest;
    manifest = release(id, "2.0.0", package(id, "2.0.0", extra));
    // Laid over the release two levels deep: {"artifact": {"url": ...}} replaces the address and
    // keeps the digest beside it. Assigning "artifact" as a whole would lose the digest and test
    // another failure.
    for (const auto& [k, v] : arranged.items())
      for (const auto& [k2, v2] : v.items()) manifest[k][k2] = v2;

    const std::string answer = error_of(apply(manifest));
    const std::string expected = c.answer(id);
    if (expected.ends_with('*')) EXPECT_THAT(answer, StartsWith(expected.substr(0, expected.size() - 1)));
    else EXPECT_EQ(answer, expected);

    // No archive is left, whole or partial, however far the apply came.
    EXPECT_THAT(listing(downloads()), ElementsAre());
    EXPECT_EQ(fs::exists(root(id) / "2.0.0"), c.left == kVersion);
    // The package is unpacked in a staging folder beside the versions; it must be gone after a
    // failure, or failed updates would pile up.
    EXPECT_THAT(listing(root(id)), ::testing::Each(::testing::Not(StartsWith(".staging"))));
    // Whatever step failed, the version installed before is still on disk, so the agent can be
    // started again.
    EXPECT_TRUE(fs::exists(root(id) / "1.0.0"));
    EXPECT_EQ(registry().agents.at(id).current_version, c.registry_new ? "2.0.0" : "1.0.0");
    // The stop comes after the checks of the package. A fault found up to then leaves the agent
    // without a new status; a later one leaves it stopped.
    if (c.stopped) EXPECT_EQ(last_status(id), agent_status_event(id, as::Stopped{}));
    else EXPECT_EQ(last_status(id), std::nullopt);
    EXPECT_EQ(phases(id), c.phases);
    EXPECT_TRUE(events("agent:update-complete").empty());
  }
}

TEST_F(ReleaseApplyTest, HostileIdsAndVersionsAreRefusedBeforeTheLockWithoutAWord) {
  const Package p = package("fine", "1.0.0");
  // A release that would pass. The cases change the id or the version in it, so the refusal can
  // come from nothing else.
  const ordered_json good = release("fine", "1.0.0", p);
  struct Case {
    std::string component_id;
    std::string version;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"agent/", "1.0.0", "invalid agent id ''"},
      {"agent/../x", "1.0.0", "invalid agent id '../x'"},
      {"agent/a/b", "1.0.0", "invalid agent id 'a/b'"},
      {"agent/.hidden", "1.0.0", "invalid agent id '.hidden'"},
      {"agent/a\\b", "1.0.0", "invalid agent id 'a\\b'"},
      {"Agent/x", "1.0.0", "componentId must be agent/<slug>"},
      {"agen", "1.0.0", "componentId must be agent/<slug>"},
      {"agent/fine", "../1.0.0", "invalid version '../1.0.0'"},
      {"agent/fine", "1.0.0/x", "invalid version '1.0.0/x'"},
      {"agent/fine", "", "invalid version ''"},
  };
  // Held by the test: an apply that waited for it would never answer.
  auto held = state_->install_lock.try_lock();
  // Without the lock in the test's hands the point of the test would be lost, so it ends here if
  // it did not get it.
  ASSERT_TRUE(held);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component_id + " " + c.version);
    ordered_json m = good;
    m["componentId"] = c.component_id;
    m["version"] = c.version;
    // Both commands lead to the same apply and must refuse with the same words.
    for (const char* command : {"component_apply", "agent_install"})
      EXPECT_EQ(error_of(tovik::testing::page_call(shell_, command, {{"manifest", m}})), c.answer);
  }
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(backend_.requests().empty());
  // The id and the version become parts of paths, so they are refused before a folder is made:
  // "agent/../x" must not get as far as a join.
  EXPECT_FALSE(fs::exists(dir_.path() / "tmp"));
}

TEST_F(ReleaseApplyTest, ArgumentsAreReadBeforeAnythingHappens) {
  const ordered_json good = release("args", "1.0.0", package("args", "1.0.0"));
  // A release without its id cannot be read as one, so the error names the argument and not the
  // missing field's use further in.
  ordered_json no_id = good;
  no_id.erase("componentId");
  EXPECT_THAT(error_of(tovik::testing::page_call(shell_, "agent_install", ordered_json::object())),
              HasSubstr("command agent_install missing required key manifest"));
  EXPECT_THAT(error_of(tovik::testing::page_call(shell_, "component_apply", {{"manifest", no_id}})),
              HasSubstr("invalid args `manifest` for command `component_apply`"));
  // "yes" is a string, not a boolean. It is refused rather than read as true or replaced by the
  // default.
  EXPECT_THAT(error_of(tovik::testing::page_call(shell_, "component_apply", {{"manifest", good}, {"restart", "yes"}})),
              HasSubstr("invalid args `restart` for command `component_apply`"));
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(ReleaseApplyTest, APackageIsStoredUnderTheLastComponentOfItsFileNameUntilItIsUnpacked) {
  struct Case {
    const char* file_name;
    const char* stored;
  };
  // The last component of the name is used. Where that is empty, "." or "..", the name is made
  // from the id: "..", the fourth case, belongs to id "name3" and becomes "name3-agent.zip". The
  // order of the rows therefore matters, since the ids are numbered along with them.
  const std::vector<Case> cases = {
      {"../../escape.zip", "escape.zip"}, {"/etc/cron.d/pkg.zip", "pkg.zip"}, {"plain.zip", "plain.zip"},
      {"..", "name3-agent.zip"},          {"sub/", "name4-agent.zip"},        {".", "name5-agent.zip"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    const std::string id = fmt::format("name{}", n++);
    // The name is checked on the function itself, because the archive is gone once the apply has
    // answered. The apply that follows shows that such a name also installs.
    EXPECT_EQ(package_file_name(id, c.file_name), c.stored);
    ordered_json m = release(id, "1.0.0", package(id, "1.0.0"));
    m["artifact"]["fileName"] = c.file_name;
    ASSERT_EQ(apply(m, false), applied(id, "1.0.0"));
    EXPECT_THAT(listing(downloads()), ElementsAre());
  }
  EXPECT_THAT(listing(dir_.path() / "tmp"), ElementsAre("tovik-agent-download"));
  // Taken literally, "../../escape.zip" would lead from tmp/tovik-agent-download two levels up, to
  // this place.
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.zip"));

  SCOPED_TRACE("while the download runs");
  // Long enough for the test to see the partial file, short enough for the stalled download to end
  // soon by itself.
  apply_settings_->download.low_speed_time = 1s;
  const Package p = package("stored", "1.0.0");
  // After 100 bytes the response stands still, so the file stays at a known size while the test
  // looks at it.
  ordered_json m = release("stored", "1.0.0", p, MockBackend::Answer::of_file(p.path.string()).stalling_after(100));
  m["artifact"]["fileName"] = "../stored.zip";
  // The apply blocks until it has an answer, so it runs on another thread. It also writes to ids_,
  // which this thread leaves alone until answer.get() has returned.
  auto answer = std::async(std::launch::async, [&] { return apply(m, false); });
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    // While the file does not exist, file_size gives its error value, which is not 100, so the
    // poll just goes on.
    return fs::file_size(downloads() / "stored.zip", ec) == 100;
  }));
  EXPECT_THAT(error_of(answer.get()), StartsWith("read chunk: "));
}

// Archives go to the private cache folder, on disk: the temporary folder may live in memory, a small one. Two
// applies in a row leave none behind, nor does a failed one; what a crashed run left goes at the next download or
// at start-up, together with what earlier versions left in the temporary folder.
TEST_F(ReleaseApplyTest, ArchivesGoToThePrivateCacheFolderAndNoneRemains) {
  // Puts the environment back at the end of the test; the variables are process-wide and later
  // tests would otherwise use this one's folders.
  tovik::testing::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  env.set("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
  fs::create_directories(dir_.path() / "run");
  // Without an override the apply picks its own folder, the one this test is about.
  apply_settings_->download_dir.reset();
  const fs::path cache = dir_.path() / "cache" / "vantor-tovik";
  const fs::path folder = cache / kAgentDownloadFolder;
  fs::create_directories(folder);
  // Stands for an archive whose apply did not live to remove it. The first apply below has to
  // clear it away, although the name is not its own.
  std::ofstream(folder / "crashed-agent.zip") << "what a crashed apply left";

  for (const char* version : {"1.0.0", "1.1.0"}) {
    SCOPED_TRACE(version);
    // The padding of 1200 * 1024 is 1,228,800, a package of more than a megabyte, as the question
    // is where larger archives are stored.
    const Package p = package("roomy", version, ordered_json::object(), 1200 * 1024);
    ASSERT_EQ(apply(release("roomy", version, p), false), applied("roomy", version));
    EXPECT_THAT(listing(folder), ElementsAre());
    EXPECT_FALSE(fs::exists(dir_.path() / "run" / "vantor-tovik" / kAgentDownloadFolder));
  }
  // Read, write and search for the owner and nothing for group or others, that is mode 0700; the
  // mask leaves out the special bits.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
  ordered_json bad = release("roomy", "1.2.0", package("roomy", "1.2.0"));
  bad["artifact"]["sha512"] = std::string(128, '0');
  EXPECT_THAT(error_of(apply(bad, false)), StartsWith("sha512 mismatch for "));
  EXPECT_THAT(listing(folder), ElementsAre());

  // A second leftover, this time for the start-up clean-up. No apply runs between here and the
  // call, so it cannot be the one that removed it.
  std::ofstream(folder / "crashed-agent.zip") << "what a crashed apply left";
  const auto temp = platform::private_temp_dir();
  ASSERT_TRUE(temp) << temp.error().text();
  fs::create_directories(*temp / kAgentDownloadFolder);
  std::ofstream(*temp / kAgentDownloadFolder / "earlier-agent.zip") << "what an earlier version left";
  remove_package_download_leftovers(*apply_settings_);
  EXPECT_THAT(listing(folder), ElementsAre());
  // In the temporary folder the download folder itself goes too, since archives are no longer put
  // there.
  EXPECT_FALSE(fs::exists(*temp / kAgentDownloadFolder));
}

// A link put where the download folder goes is neither followed nor emptied, at an apply or at start-up: the folder
// it leads to keeps every file, and both say why they stopped.
TEST_F(ReleaseApplyTest, ALinkAtTheDownloadFolderIsRefusedAndWhatItLeadsToKeepsEveryFile) {
  tovik::testing::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  // The default folder is wanted here as well, since the link is put into the private cache
  // folder.
  apply_settings_->download_dir.reset();
  const auto cache = platform::private_cache_dir();
  ASSERT_TRUE(cache) << cache.error().text();
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "sub");
  // Files of different kinds and one in a subfolder: a clean-up that followed the link would
  // remove at least one of them, whether it went by extension, by level or took everything.
  for (const char* name : {"a.txt", "b.zip", "sub/c.txt"}) std::ofstream(elsewhere / name) << name;
  const fs::path folder = *cache / kAgentDownloadFolder;
  fs::create_directory_symlink(elsewhere, folder);
  // The same sentence is expected from both roads. The apply puts "create download dir: " before
  // it; the start-up clean-up returns it as it is.
  const std::string sentence = folder.string() + " is a symbolic link, not a folder of ours; it is left alone";

  const Package p = package("linked", "1.0.0");
  EXPECT_EQ(error_of(apply(release("linked", "1.0.0", p), false)), "create download dir: " + sentence);
  EXPECT_THAT(listing(elsewhere), ElementsAre("a.txt", "b.zip", "sub"));
  EXPECT_THAT(listing(elsewhere / "sub"), ElementsAre("c.txt"));
  // The refusal comes before the download, so the agent is not recorded either.
  EXPECT_FALSE(registry().agents.contains("linked"));

  const auto removed = remove_package_download_leftovers(*apply_settings_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), sentence);
  EXPECT_THAT(listing(elsewhere), ElementsAre("a.txt", "b.zip", "sub"));
  // The link itself is left in place too, for its owner to deal with.
  EXPECT_TRUE(fs::is_symlink(folder));

  // A file there is no folder either; with the link gone the apply makes its own folder again.
  fs::remove(folder);
  // The link has just been removed, not what it led to, so a plain file can now take its place.
  std::ofstream(folder) << "not a folder";
  EXPECT_EQ(error_of(apply(release("linked", "1.0.0", p), false)),
            "create download dir: " + folder.string() + " is not a folder; it is left alone");
  fs::remove(folder);
  // Nothing of the refusals lingers: once the place is free, the same release installs.
  ASSERT_EQ(apply(release("linked", "1.0.0", p), false), applied("linked", "1.0.0"));
  EXPECT_TRUE(remove_package_download_leftovers(*apply_settings_));
}

TEST_F(ReleaseApplyTest, AStalledDownloadIsCutOffUnderTheSlowSpeedLimit) {
  // Shortened so that the stall is noticed within the test. The server would keep the connection
  // open, so it is this limit that ends the download.
  apply_settings_->download.low_speed_time = 300ms;
  const Package p = package("slow", "1.0.0");
  const auto r = apply(release("slow", "1.0.0", p, MockBackend::Answer::of_file(p.path.string()).stalling_after(100)));
  EXPECT_THAT(error_of(r), StartsWith("read chunk: "));
  EXPECT_THAT(listing(downloads()), ElementsAre()) << "the partial archive is removed";
  EXPECT_THAT(phases("slow"), ElementsAre("download"));
}

TEST_F(ReleaseApplyTest, RollbackRunsThePreviousVersionOnItsDatabasesAndKeepsTheCurrentOnes) {
  const std::uint16_t port = installed_twice("back");
  const fs::path folder1 = root("back") / "1.0.0";
  // The preparation installed 1.0.0 without starting it, so a launch line in its folder can later
  // come only from the rollback.
  ASSERT_EQ(launches(folder1).size(), 0u);
  ASSERT_EQ(launches(root("back") / "1.1.0").size(), 1u);
  // The process of the version being left, noted so that its end can be checked after the
  // rollback.
  const int newer = launches(root("back") / "1.1.0")[0]["pid"].get<int>();

  ASSERT_EQ(rollback("back"), rolled_back("back", "1.0.0"));
  EXPECT_EQ(slurp(data("back") / "agent.sqlite3"), "1.0.0 rows");
  // The rows written under 1.1.0 are saved before the snapshot goes over them, so a rollback loses
  // no data.
  EXPECT_EQ(slurp(backups("back") / kSavedBeforeRollback), "1.1.0 rows");
  const auto entry = registry().agents.at("back");
  EXPECT_EQ(entry.current_version, "1.0.0");
  // The entry is written anew for the older version: the folder and the interpreter must follow
  // the version, or the next start would run the old code with the newer interpreter.
  EXPECT_EQ(entry.install_path, folder1.string());
  EXPECT_EQ(entry.venv_python, (folder1 / ".venv" / "bin/python").string());
  EXPECT_EQ(entry.data_dir, component::agent_data_dir("back").string());
  EXPECT_EQ(entry.port, port);
  // Cleared, so the registry does not point forward to the version just left. This is why a second
  // rollback, below, is refused.
  EXPECT_EQ(entry.previous_version, std::nullopt);
  EXPECT_TRUE(entry.enabled);
  // The folder rolled back from stays for the next pruning.
  EXPECT_THAT(listing(root("back")), ElementsAre("1.0.0", "1.1.0"));
  // The preparation moved from_, so this status belongs to the start made by the rollback.
  ASSERT_TRUE(eventually([&] { return running("back", port) && launches(folder1).size() == 1; }));
  EXPECT_FALSE(tovik::testing::process_alive(newer));
  // A rollback is not an update: the page gets its answer and the agent's statuses, but no
  // progress and no completion.
  EXPECT_TRUE(events("agent:apply-progress").empty());
  EXPECT_TRUE(events("agent:update-complete").empty());

  // One step back only.
  EXPECT_EQ(error_of(rollback("back")), "no previous version recorded for back");
  EXPECT_EQ(registry().agents.at("back").current_version, "1.0.0");
}

// Each case arranges one reason to refuse; the agent keeps running 1.1.0 on its databases, untouched.
TEST_F(ReleaseApplyTest, ARefusedRollbackStopsNothingAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> arrange;
    std::function<std::string(const std::string& id)> answer;  // its start when it ends in '*'
  };
  const std::vector<Case> cases = {
      {"previous folder deleted by hand", [](auto& id) { fs::remove_all(root(id) / "1.0.0"); },
       [](auto& id) { return "previous version dir missing: " + (root(id) / "1.0.0").string(); }},
      {"previous manifest unreadable",
       [](auto& id) { std::ofstream(root(id) / "1.0.0" / "manifest.json", std::ios::trunc) << "{ torn"; },
       [](auto& id) { return "parse package manifest " + (root(id) / "1.0.0" / "manifest.json").string() + "*"; }},
      {"previous manifest gone", [](auto& id) { fs::remove(root(id) / "1.0.0" / "manifest.json"); },
       [](auto&) { return std::string("read package manifest *"); }},
      {"recorded previous version leaves the folder",
       [this](auto& id) {
         auto reg = registry();
         // A version from the registry is checked like one from a release, because it too becomes
         // part of a path. Joined unchecked, this one would lead out of the agent's install root.
         reg.agents.at(id).previous_version = "../../elsewhere";
         ASSERT_TRUE(component::save_component_registry(*component::component_registry_path(), reg));
       },
       [](auto&) { return std::string("invalid version '../../elsewhere'"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("refuse{}", n++);
    // The agent is started, so that a refusal has something it could wrongly stop.
    installed_twice(id);
    c.arrange(id);
    // Taken after the case has made its change, since one of them rewrites the registry. The
    // comparison is with the state the rollback found.
    const auto before = registry().agents.at(id);
    const std::string answer = error_of(rollback(id));
    const std::string expected = c.answer(id);
    if (expected.ends_with('*')) EXPECT_THAT(answer, StartsWith(expected.substr(0, expected.size() - 1)));
    else EXPECT_EQ(answer, expected);
    // No status at all means that the agent was not even stopped and started again; the reasons
    // are found before the stop.
    EXPECT_TRUE(events("agent:status").empty());
    EXPECT_TRUE(tovik::testing::process_alive(launches(root(id) / "1.1.0")[0]["pid"].get<int>()));
    EXPECT_EQ(registry().agents.at(id).current_version, before.current_version);
    EXPECT_EQ(registry().agents.at(id).previous_version, before.previous_version);
    EXPECT_EQ(slurp(data(id) / "agent.sqlite3"), "1.1.0 rows");
    // The copy of the databases is also made after the checks, so a refusal leaves none.
    EXPECT_FALSE(fs::exists(backups(id) / kSavedBeforeRollback));
  }
}

TEST_F(ReleaseApplyTest, EveryRollbackKeepsItsCopyOfTheDatabasesItLeaves) {
  // Not started by the preparation; the test is about the files, and the two rollbacks are its own
  // starts.
  const std::uint16_t port = installed_twice("twice", false);
  ASSERT_EQ(rollback("twice"), rolled_back("twice", "1.0.0"));
  // The same update again, a second period of rows, and a second rollback in the same second.
  const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
  ASSERT_EQ(apply(release("twice", "1.1.0", package("twice", "1.1.0", {{"launch", launch}})), false),
            applied("twice", "1.1.0"));
  // Other rows than the first time, so that a copy written over the earlier one would be noticed.
  std::ofstream(data("twice") / "agent.sqlite3") << "1.1.0 rows, second period";
  ASSERT_EQ(rollback("twice"), rolled_back("twice", "1.0.0"));
  ids_.push_back("twice");

  // The test clock stands still at 23:30:00, so both rollbacks would take the same name. The
  // second moves on to the next free second, 23:30:01, and the first copy survives. The snapshot
  // of 1.0.0 was taken twice and exists once, as the later update replaces it.
  EXPECT_THAT(listing(backups("twice")), UnorderedElementsAre("agent-1.0.0.sqlite3", kSavedBeforeRollback,
                                                              "agent-1.1.0-before-rollback-20261214T233001Z.sqlite3"));
  EXPECT_EQ(slurp(backups("twice") / kSavedBeforeRollback), "1.1.0 rows");
  EXPECT_EQ(slurp(backups("twice") / "agent-1.1.0-before-rollback-20261214T233001Z.sqlite3"),
            "1.1.0 rows, second period");
  // The first rollback put these rows back, the repeated update saved them again, and the second
  // rollback restored them from there.
  EXPECT_EQ(slurp(data("twice") / "agent.sqlite3"), "1.0.0 rows");
}

TEST_F(ReleaseApplyTest, InstallingTheCurrentVersionAgainKeepsTheVersionARollbackReturnsTo) {
  const std::uint16_t port = installed_twice("again", false);
  const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
  // A repair of the current version. If it were treated like an update, 1.1.0 would become its own
  // previous version, and 1.0.0 would be lost to rollback and pruning.
  ASSERT_EQ(apply(release("again", "1.1.0", package("again", "1.1.0", {{"launch", launch}})), false),
            applied("again", "1.1.0"));
  EXPECT_EQ(registry().agents.at("again").previous_version, "1.0.0");
  EXPECT_TRUE(fs::is_directory(root("again") / "1.0.0")) << "the pruning keeps the version a rollback returns to";
  // The proof that record and folder still belong together: the rollback needs both.
  ASSERT_EQ(rollback("again"), rolled_back("again", "1.0.0"));
  ids_.push_back("again");
  EXPECT_EQ(registry().agents.at("again").current_version, "1.0.0");
}

TEST_F(ReleaseApplyTest, RollbackOfAnAgentWithoutAPreviousVersionOrNotInstalled) {
  EXPECT_EQ(error_of(rollback("ghost")), "agent ghost not installed");
  // Asking about an unknown agent writes nothing, not even an empty registry.
  EXPECT_FALSE(fs::exists(*component::component_registry_path()));
  ASSERT_EQ(apply(release("once", "1.0.0", package("once", "1.0.0")), false), applied("once", "1.0.0"));
  EXPECT_EQ(error_of(rollback("once")), "no previous version recorded for once");
  // Asked again now that a registry exists, since the first answer came without one.
  EXPECT_EQ(error_of(rollback("ghost")), "agent ghost not installed");
  for (const char* id : {"", "..", "a/b", ".hidden"})
    EXPECT_EQ(error_of(rollback(id)), fmt::format("invalid agent id '{}'", id));
  EXPECT_TRUE(events("agent:status").empty());
}

TEST_F(ReleaseApplyTest, RollbackWithoutASnapshotOrWithoutACopyOfTheCurrentDatabasesRestoresNothing) {
  // No snapshot of 1.0.0: the update found no databases.
  const std::uint16_t port = free_port();
  const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
  // No data folder exists yet, so the update that follows has nothing to snapshot.
  ASSERT_EQ(apply(release("bare", "1.0.0", package("bare", "1.0.0", {{"launch", launch}})), false),
            applied("bare", "1.0.0"));
  ASSERT_EQ(apply(release("bare", "1.1.0", package("bare", "1.1.0", {{"launch", launch}})), false),
            applied("bare", "1.1.0"));
  fs::create_directories(data("bare"));
  std::ofstream(data("bare") / "agent.sqlite3") << "1.1.0 rows";
  // 1.0.0 then runs on the databases 1.1.0 made: the answer says so.
  auto bare = rollback("bare");
  ASSERT_TRUE(bare) << bare.error().text();
  // The rollback itself has succeeded, so this is an answer and not an error. Older code now runs
  // on newer data, and the user has to be told.
  EXPECT_EQ((*bare)["message"],
            "bare rolled back to 1.0.0; its data was not rolled back: there is no snapshot of it from 1.0.0");
  EXPECT_EQ((*bare)["version"], "1.0.0");
  EXPECT_EQ(slurp(data("bare") / "agent.sqlite3"), "1.1.0 rows");
  // The current databases are saved even though there is nothing to put in their place.
  EXPECT_THAT(listing(backups("bare")), ElementsAre(kSavedBeforeRollback));
  ASSERT_TRUE(eventually([&] { return running("bare", port); }));
  ids_.push_back("bare");

  // The current database cannot be saved (a folder holds the copy's place): the snapshot of 1.0.0, which is there,
  // is not put over it, and the answer says why.
  installed_twice("unsaved", false);
  ASSERT_TRUE(fs::exists(backups("unsaved") / "agent-1.0.0.sqlite3"));
  // A folder that is not empty cannot be replaced by a file, so the copy is bound to fail,
  // whatever rights the test runs with.
  fs::create_directories(backups("unsaved") / kSavedBeforeRollback / "in-the-way");
  auto unsaved = rollback("unsaved");
  ASSERT_TRUE(unsaved) << unsaved.error().text();
  // The reason names the database, then the two paths and the system's error. Without the copy,
  // restoring would destroy the rows of 1.1.0 for good, so the data is left and the code alone
  // goes back.
  EXPECT_EQ(
      (*unsaved)["message"],
      fmt::format("unsaved rolled back to 1.0.0; its data was not rolled back: agent.sqlite3 (its data could not "
                  "be saved first: snapshot {} -> {}: Is a directory (os error 21))",
                  (data("unsaved") / "agent.sqlite3").string(), (backups("unsaved") / kSavedBeforeRollback).string()));
  EXPECT_EQ(slurp(data("unsaved") / "agent.sqlite3"), "1.1.0 rows");
  EXPECT_EQ(registry().agents.at("unsaved").current_version, "1.0.0");
  ids_.push_back("unsaved");
}

// One database whose snapshot cannot be made at the update (a folder holds its place) does not keep the others from
// theirs: the rollback puts those back and names the one it could not, with the reason.
TEST_F(ReleaseApplyTest, ADatabaseWithoutASnapshotDoesNotKeepTheOthersFromRollingBack) {
  const std::uint16_t port = free_port();
  const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
  ASSERT_EQ(apply(release("two", "1.0.0", package("two", "1.0.0", {{"launch", launch}})), false),
            applied("two", "1.0.0"));
  fs::create_directories(data("two"));
  // The blocked name sorts between the other two, so the test notices if the work stops at the
  // first failure, whether before or after it.
  for (const char* name : {"aux.sqlite3", "blocked.sqlite3", "main.sqlite3"})
    std::ofstream(data("two") / name) << "1.0.0 rows";
  fs::create_directories(backups("two") / "blocked-1.0.0.sqlite3" / "in-the-way");
  // The update goes through although one snapshot failed; a backup that cannot be made does not
  // hold up an install.
  ASSERT_EQ(apply(release("two", "1.1.0", package("two", "1.1.0", {{"launch", launch}})), false),
            applied("two", "1.1.0"));
  EXPECT_TRUE(fs::is_regular_file(backups("two") / "aux-1.0.0.sqlite3"));
  EXPECT_TRUE(fs::is_regular_file(backups("two") / "main-1.0.0.sqlite3"));
  // The obstacle goes away before the rollback, which then finds no snapshot under this name. It
  // has to report that, and not an unreadable folder.
  fs::remove_all(backups("two") / "blocked-1.0.0.sqlite3");
  for (const char* name : {"aux.sqlite3", "blocked.sqlite3", "main.sqlite3"})
    std::ofstream(data("two") / name) << "1.1.0 rows";

  auto answer = rollback("two");
  ids_.push_back("two");
  ASSERT_TRUE(answer) << answer.error().text();
  // "some of its data" and the name in the message, as opposed to the wording for a rollback that
  // restored none of it.
  EXPECT_EQ((*answer)["message"],
            "two rolled back to 1.0.0; some of its data was not rolled back: blocked.sqlite3 (there is no snapshot of "
            "it from 1.0.0)");
  EXPECT_EQ(slurp(data("two") / "aux.sqlite3"), "1.0.0 rows");
  EXPECT_EQ(slurp(data("two") / "main.sqlite3"), "1.0.0 rows");
  // Left with the newer rows rather than emptied or removed: without a snapshot they are the only
  // ones there are.
  EXPECT_EQ(slurp(data("two") / "blocked.sqlite3"), "1.1.0 rows");
  ASSERT_TRUE(eventually([&] { return running("two", port); }));
}

// A database whose name leaves no room for the copy's longer name in 255 bytes is still saved, under a shortened
// name, and the rollback puts back its rows.
TEST_F(ReleaseApplyTest, RollbackOfADatabaseWithALongNameRestoresItsRows) {
  std::string stem;
  while (stem.size() < 210) stem += "\xc3\xa9";  // 105 two-byte characters
  const std::string name = stem + ".sqlite3";
  // 210 bytes of stem and 8 of ".sqlite3". The copy's full name would add
  // "-1.1.0-before-rollback-20261214T233000Z", 39 bytes, and come to 257, two more than a file
  // name may have.
  ASSERT_EQ(name.size(), 218u);
  const std::uint16_t port = free_port();
  const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
  ASSERT_EQ(apply(release("long", "1.0.0", package("long", "1.0.0", {{"launch", launch}})), false),
            applied("long", "1.0.0"));
  fs::create_directories(data("long"));
  std::ofstream(data("long") / name) << "1.0.0 rows";
  ASSERT_EQ(apply(release("long", "1.1.0", package("long", "1.1.0", {{"launch", launch}})), false),
            applied("long", "1.1.0"));
  std::ofstream(data("long") / name) << "1.1.0 rows";

  ASSERT_EQ(rollback("long"), rolled_back("long", "1.0.0"));
  ids_.push_back("long");
  EXPECT_EQ(slurp(data("long") / name), "1.0.0 rows");
  EXPECT_EQ(registry().agents.at("long").current_version, "1.0.0");
  std::vector<std::string> copies;
  // The version, the mark and the time stay whole at the end of the shortened name, so the copy
  // can be found by them; just the database's own part is cut.
  for (const auto& file : listing(backups("long")))
    if (file.ends_with("-1.1.0-before-rollback-20261214T233000Z.sqlite3")) copies.push_back(file);
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(listing(backups("long")));
  EXPECT_LE(copies[0].size(), 255u);
  // 64 bytes are 32 whole characters here, so the cut does not split one; the "~" marks the name
  // as shortened.
  EXPECT_THAT(copies[0], StartsWith(stem.substr(0, 64) + "~"));
  EXPECT_EQ(slurp(backups("long") / copies[0]), "1.1.0 rows");
  ASSERT_TRUE(eventually([&] { return running("long", port); }));
}

// A real database (SQLite writes a journal beside the copy it makes) whose rows are one text.
void put_rows(const fs::path& db, const std::string& rows) {
  // Leaves exactly one row, however often it is called: the table is made once, emptied and filled
  // again. The text goes into the statement as it is, so it must not contain a single quote. The
  // connection is closed at the end, so no journal is left for the listing to find.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK) << db;
  const std::string sql =
      fmt::format("CREATE TABLE IF NOT EXISTS t (v TEXT); DELETE FROM t; INSERT INTO t VALUES ('{}');", rows);
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
  sqlite3_close(conn);
}
// The first row's text, or an empty string if the file cannot be opened, has no such table or no
// row. A comparison with the expected rows then fails instead of crashing.
std::string rows_of(const fs::path& db) {
  sqlite3* conn = nullptr;
  std::string out;
  // Read-only, so that looking for a database that is not there does not create one.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT v FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // Before the close, which would refuse while a statement is still open. A statement that was
    // not prepared is null, and finalizing that does nothing.
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

// Databases with long names: the update's snapshot (its temporary, and SQLite's journal beside that, named short
// whatever the database's name) and the rollback's restore of it; a name whose snapshot name cannot fit 255 bytes
// is saved under a shortened one, and put back to its own.
TEST_F(ReleaseApplyTest, DatabasesWithLongNamesAreSnapshottedAndRolledBackWithTheirRows) {
  struct Case {
    const char* id;
    // The length with the extension, in bytes, which is how the limit of 255 counts.
    std::size_t name_bytes;
    const char* from;
    const char* to;
    const char* rows_after;
    const char* message_after;  // after "{id} rolled back to {from}"
  };
  // The snapshot is named stem, "-", version, ".sqlite3". For 240 bytes and "1.0.0" that is 232 +
  // 6 + 8 = 246, and for 247 bytes 253, so both fit. At 247 the journal's name, with "-journal"
  // behind it, is exactly 255. The cases whose name does not fit must come out the same, under a
  // shortened name.
  const Case cases[] = {
      {"long240", 240, "1.0.0", "1.0.1", "from", ""},
      {"long218", 218, "1.0.0-rc.1+build.202612170001", "1.0.0", "from", ""},
      // The longest name SQLite can keep a journal beside.
      {"long247", 247, "1.0.0", "1.0.1", "from", ""},
      // The snapshot's full name would take 260 bytes, with a 29-character version.
      {"long230", 230, "1.0.0-rc.1+build.202612170001", "1.0.0", "from", ""},
      // 278 bytes, with a 60-character version.
      {"long218b", 218, "1.0.0-rc.1+build.2026121700010000000000000000000000000000001", "1.0.0", "from", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // ".sqlite3" is 8 bytes, so the filler makes up the rest of the wanted length.
    const std::string name = std::string(c.name_bytes - 8, 'd') + ".sqlite3";
    const std::uint16_t port = free_port();
    const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
    ASSERT_EQ(apply(release(c.id, c.from, package(c.id, c.from, {{"launch", launch}})), false), applied(c.id, c.from));
    fs::create_directories(data(c.id));
    put_rows(data(c.id) / name, "from");
    ASSERT_EQ(apply(release(c.id, c.to, package(c.id, c.to, {{"launch", launch}})), false), applied(c.id, c.to));
    put_rows(data(c.id) / name, "to");

    auto answer = rollback(c.id);
    ids_.push_back(c.id);
    ASSERT_TRUE(answer) << answer.error().text();
    // With an empty message_after this is the plain message: the data was put back in full, under
    // the shortened names as well.
    EXPECT_EQ((*answer)["message"], fmt::format("{} rolled back to {}{}", c.id, c.from, c.message_after));
    EXPECT_EQ(rows_of(data(c.id) / name), c.rows_after);
    EXPECT_EQ(registry().agents.at(c.id).current_version, c.from);
    // Nothing but the database, and nothing but the copies, once it is done.
    EXPECT_THAT(listing(data(c.id)), ElementsAre(name));
    // A copy is first written under a temporary name with "partial" in it and then takes its own;
    // none of these may remain.
    for (const auto& file : listing(backups(c.id))) EXPECT_THAT(file, Not(HasSubstr("partial")));
    ASSERT_TRUE(eventually([&] { return running(c.id, port); }));
  }
}

TEST_F(ReleaseApplyTest, RollbackUsesThePreviousManifestsInterpreterFolder) {
  const std::uint16_t port = free_port();
  // 1.0.0 has its interpreter in "venv", while 1.1.0 uses the usual ".venv". If the rollback kept
  // the newer version's setting, it would name a wrong interpreter.
  const ordered_json venv = {
      {"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}, {"venvRelative", "venv"}};
  installed_twice("venvy", false, venv);
  const fs::path folder1 = root("venvy") / "1.0.0";
  // Made by hand, after the install. 1.0.0 was installed without a start, so its interpreter has
  // not been needed until now.
  fs::create_directories(folder1 / "venv" / "bin");
  fs::create_symlink(tovik::testing::python(), folder1 / "venv" / "bin" / "python");
  ids_.push_back("venvy");

  ASSERT_EQ(rollback("venvy"), rolled_back("venvy", "1.0.0"));
  EXPECT_EQ(registry().agents.at("venvy").venv_python, (folder1 / "venv" / "bin/python").string());
  ASSERT_TRUE(eventually([&] { return running("venvy", port); }));
  ASSERT_EQ(launches(folder1).size(), 1u);
  // The registry entry alone could be right while the start used something else; the first
  // argument of the process shows which interpreter really ran.
  EXPECT_EQ(launches(folder1)[0]["argv"][0], (folder1 / "venv" / "bin/python").string());
}

TEST_F(ReleaseApplyTest, TheSalesAgentIsRolledBackThroughItsOwnHostOnItsOwnDataFolder) {
  installed_twice("sales-agent", false);
  // The data folder has another name than the agent. Were the path built from the id, the rollback
  // would save and restore nothing here.
  ASSERT_EQ(component::agent_data_dir("sales-agent").filename(), "whatsapp-agent");
  (void)rollback("sales-agent");
  EXPECT_EQ(registry().agents.at("sales-agent").current_version, "1.0.0");
  EXPECT_EQ(slurp(data("sales-agent") / "agent.sqlite3"), "1.0.0 rows");
  EXPECT_EQ(slurp(backups("sales-agent") / kSavedBeforeRollback), "1.1.0 rows");
  // This agent announces its status under its own event name. The silence of "agent:status" shows
  // that the general host was not used for it as well.
  EXPECT_FALSE(events("sales-agent:status").empty());
  EXPECT_TRUE(events("agent:status").empty());
}

TEST_F(ReleaseApplyTest, UninstallRemovesTheAgentItsPluginCopiesAndItsDataWhenAsked) {
  const ordered_json plugins = {
      {"pluginsToSync", {{{"source", "plugins/demo"}, {"target", "~/.tovik/plugins/gone-demo"}}}}};
  for (const char* id : {"keep", "wipe"}) {
    const std::uint16_t port = free_port();
    const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
    ordered_json extra = {{"launch", launch}};
    // Just one of the two agents brings a plug-in, so the test can tell whether removing the other
    // touches it.
    if (std::string_view(id) == "wipe") extra["vantorIntegration"] = plugins;
    ASSERT_EQ(apply(release(id, "1.0.0", package(id, "1.0.0", extra))), applied(id, "1.0.0"));
    ASSERT_TRUE(eventually([&] { return running(id, port); }));
    fs::create_directories(data(id));
    std::ofstream(data(id) / "agent.sqlite3") << "rows";
  }
  const fs::path copy = state::tovik_home_dir() / "plugins" / "gone-demo";
  ASSERT_TRUE(fs::exists(copy / "plugin.json"));
  const int keep_pid = launches(root("keep") / "1.0.0")[0]["pid"].get<int>();

  // A successful uninstall answers null.
  EXPECT_EQ(uninstall("keep", false), ordered_json(nullptr));
  EXPECT_FALSE(fs::exists(root("keep")));
  // With deleteData false the databases stay, and a later install of the agent finds them again.
  EXPECT_EQ(slurp(data("keep") / "agent.sqlite3"), "rows");
  EXPECT_FALSE(registry().agents.contains("keep"));
  EXPECT_EQ(last_status("keep"), agent_status_event("keep", as::Stopped{}));
  EXPECT_FALSE(tovik::testing::process_alive(keep_pid));
  // The copy belongs to "wipe", which is still installed.
  EXPECT_TRUE(fs::exists(copy));

  EXPECT_EQ(uninstall("wipe", true), ordered_json(nullptr));
  EXPECT_FALSE(fs::exists(root("wipe")));
  // The whole data folder of the agent goes, and the backups in it too.
  EXPECT_FALSE(fs::exists(component::agent_data_dir("wipe")));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(registry().agents.empty());
  // Nothing is left that a start could use; it is refused for want of a registry entry, not
  // because of a file it cannot find.
  EXPECT_EQ(error_of(tovik::testing::page_call(shell_, "agent_start", {{"agentId", "wipe"}})),
            "agent wipe not in registry");
}

TEST_F(ReleaseApplyTest, UninstallOfAnIdNotInstalledStopsRemovesItsFoldersAndWritesTheRegistry) {
  // What an interrupted install could leave: a folder below the install root and no entry in the
  // registry. An uninstall can still clear it.
  fs::create_directories(root("ghost") / ".staging-x");
  EXPECT_EQ(uninstall("ghost", false), ordered_json(nullptr));
  EXPECT_EQ(last_status("ghost"), agent_status_event("ghost", as::Stopped{}));
  EXPECT_FALSE(fs::exists(root("ghost")));
  ASSERT_TRUE(fs::exists(*component::component_registry_path()));
  // The file is written even though there was no entry to take out, and it holds exactly the text
  // of an empty registry.
  EXPECT_EQ(slurp(*component::component_registry_path()), *component::registry_text(component::Registry{}));
  // Again: nothing left to remove, the registry written once more.
  EXPECT_EQ(uninstall("ghost", true), ordered_json(nullptr));
}

TEST_F(ReleaseApplyTest, UninstallRefusesBadArgumentsAndIdsBeforeItStopsOrRemovesAnything) {
  ASSERT_EQ(apply(release("kept", "1.0.0", package("kept", "1.0.0")), false), applied("kept", "1.0.0"));
  from_ = shell_.events().size();
  const std::string registry_before = slurp(*component::component_registry_path());
  // Sentinels beside the install roots, in the agent home and in a folder "a/b" would name.
  const fs::path agents = component::agent_install_root("x")->parent_path();
  // One file for each place a bad id would lead to if it were joined to a path: "" and "." name
  // the agents' folder itself, ".." the one above it, "a/b" a folder inside. The last two lie
  // where deleting data would do harm.
  const std::vector<fs::path> sentinels = {
      agents / "sentinel", agents.parent_path() / "sentinel", agents / "a" / "b" / "sentinel",
      component::agent_data_dir("x").parent_path() / "sentinel", state::tovik_home_dir() / "sentinel"};
  for (const auto& s : sentinels) {
    fs::create_directories(s.parent_path());
    std::ofstream(s) << "stays";
  }
  struct Case {
    ordered_json args;
    std::string answer;  // its start
  };
  // deleteData must be given, and as a boolean. Neither the text "true" nor null is read as a
  // choice, because a wrong guess could delete the user's data.
  const std::vector<Case> cases = {
      {{{"agentId", "kept"}, {"deleteData", "true"}}, "invalid args `deleteData` for command `agent_uninstall`"},
      {{{"agentId", "kept"}, {"deleteData", nullptr}}, "invalid args `deleteData` for command `agent_uninstall`"},
      {{{"agentId", "kept"}}, "command agent_uninstall missing required key deleteData"},
      {{{"agentId", ""}, {"deleteData", true}}, "invalid agent id ''"},
      {{{"agentId", ".."}, {"deleteData", true}}, "invalid agent id '..'"},
      {{{"agentId", "a/b"}, {"deleteData", true}}, "invalid agent id 'a/b'"},
      {{{"agentId", "."}, {"deleteData", true}}, "invalid agent id '.'"},
  };
  // Held by the test: an uninstall that waited for it would never answer.
  auto held = state_->install_lock.try_lock();
  // With the lock held by the test, an answer proves that the arguments were checked before the
  // lock was asked for.
  ASSERT_TRUE(held);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_THAT(error_of(tovik::testing::page_call(shell_, "agent_uninstall", c.args)), HasSubstr(c.answer));
  }
  for (const auto& s : sentinels) EXPECT_EQ(slurp(s), "stays") << s;
  EXPECT_TRUE(fs::exists(root("kept") / "1.0.0"));
  EXPECT_EQ(slurp(*component::component_registry_path()), registry_before);
  EXPECT_TRUE(events("agent:status").empty());
}

TEST_F(ReleaseApplyTest, AnUninstallWaitsForARunningApplyAndRemovesWhatItInstalled) {
  const Package p = package("late", "1.0.0");
  ids_.push_back("late");
  // The apply is held in its download and keeps the install lock, so the uninstall has to line up
  // behind it.
  auto applying = tovik::testing::page_call_async(
      shell_, "component_apply",
      {{"manifest", release("late", "1.0.0", p, MockBackend::Answer::of_file(p.path.string()).with_mode("hold"))},
       {"restart", false}});
  ASSERT_TRUE(eventually([&] { return backend_.requests().size() == 1; }));
  auto removing =
      tovik::testing::page_call_async(shell_, "agent_uninstall", {{"agentId", "late"}, {"deleteData", true}});
  ASSERT_TRUE(eventually([&] { return state_->install_lock.waiting() == 1; }));
  // The uninstall has not stopped the agent either: it waits before its first step, not in the
  // middle.
  EXPECT_TRUE(events("agent:status").empty());

  backend_.release();
  EXPECT_EQ(applying.get(), applied("late", "1.0.0"));
  EXPECT_EQ(removing.get(), ordered_json(nullptr));
  // If the uninstall had gone first, the apply would have installed the agent after it, and folder
  // and entry would be here.
  EXPECT_FALSE(fs::exists(root("late")));
  EXPECT_FALSE(registry().agents.contains("late"));
}

// The page's start, stop or restart pressed while an update of the same agent is paused at one of its steps: the
// command waits at the agent's gate until the update has answered, and then acts on the version it left. One agent
// is updated once per case (1.0.0, then 1.1.0, 1.2.0, ...), restarted each time.
TEST_F(ReleaseApplyTest, AStartStopOrRestartDuringAnUpdateWaitsForItAndFindsTheNewVersion) {
  struct Case {
    const char* step;
    const char* command;
  };
  std::vector<Case> cases;
  // A start is pressed at each of the eleven named steps. Restart and stop are added for the later
  // ones, where the folder, the registry or the process is already changing.
  for (const char* step : {"preflight", "download", "verify", "extract", "snapshot", "stop", "plugins", "registry",
                           "prune", "start", "announce"})
    cases.push_back({step, "agent_start"});
  cases.push_back({"plugins", "agent_restart"});
  cases.push_back({"registry", "agent_restart"});
  cases.push_back({"announce", "agent_restart"});
  cases.push_back({"registry", "agent_stop"});
  cases.push_back({"start", "agent_stop"});

  const std::string id = "busy";
  const std::uint16_t port = free_port();
  const ordered_json launch = {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}};
  ASSERT_EQ(apply(release(id, "1.0.0", package(id, "1.0.0", {{"launch", launch}}))), applied(id, "1.0.0"));
  ASSERT_TRUE(eventually([&] { return running(id, port); }));
  int n = 0;
  for (const auto& c : cases) {
    // Sixteen cases take the agent from 1.1.0 to 1.16.0. A new version each time gives each case
    // its own folder and its own launch log.
    const std::string version = fmt::format("1.{}.0", ++n);
    SCOPED_TRACE(fmt::format("{} at {} ({})", c.command, c.step, version));
    // Shared with the hook, because the apply's thread may still be inside the pause when this
    // scope is left.
    auto pause = std::make_shared<StepPause>(c.step);
    apply_settings_->at_step = [pause](std::string_view step) { (*pause)(step); };
    auto updating = tovik::testing::page_call_async(
        shell_, "component_apply", {{"manifest", release(id, version, package(id, version, {{"launch", launch}}))}});
    // Held to a plain variable instead of an assertion: leaving the test here would leave the
    // apply blocked at its step.
    const bool reached = pause->reached();
    std::future<Result<ordered_json>> pressed;
    if (reached) pressed = tovik::testing::page_call_async(shell_, c.command, {{"agentId", id}});
    // The command waits at the gate while the update is held at its step.
    const bool waits = reached && eventually([&] { return state_->agent_gates.waiting(id) == 1; });
    // Resumed before the first assertion that can end the test. Otherwise a failure would leave
    // the update holding the agent's gate, and the stop in TearDown would wait for it.
    pause->resume();
    ASSERT_TRUE(reached);
    EXPECT_TRUE(waits);
    EXPECT_EQ(updating.get(), applied(id, version));
    EXPECT_EQ(pressed.get(), ordered_json(nullptr));
    // Taken out once both calls have answered, so no apply is reading the hook while it changes.
    apply_settings_->at_step = nullptr;

    const fs::path folder = root(id) / version;
    EXPECT_EQ(registry().agents.at(id).current_version, version);
    if (std::string_view(c.command) == "agent_stop") {
      EXPECT_EQ(last_status(id), agent_status_event(id, as::Stopped{}));
      EXPECT_THAT(processes_in(root(id)), ::testing::IsEmpty());
    } else {
      EXPECT_TRUE(eventually([&] { return running(id, port); }));
      // Exactly one process, and in the new folder. This catches a start that slipped in beside
      // the update's own, as well as an old process left in a folder that has been pruned.
      EXPECT_THAT(processes_in(root(id)), ElementsAre(folder.string()));
      // A start finds the update's own start running (a restart replaces that one, maybe before it wrote its line).
      if (std::string_view(c.command) == "agent_start") {
        EXPECT_EQ(launches(folder).size(), 1u);
      }
    }
  }
}

// A rollback or an uninstall held at its stop of the agent (the test holds the host's operation lock): a start
// pressed meanwhile waits for its answer, then finds the previous version running, or no agent to start.
TEST_F(ReleaseApplyTest, AStartDuringARollbackOrAnUninstallWaitsForItsAnswer) {
  struct Case {
    const char* name;
    std::function<std::future<Result<ordered_json>>(const std::string& id)> operation;
    // Gets both answers, the operation's and that of the start pressed meanwhile, since what the
    // start should answer depends on what the operation left.
    std::function<void(const std::string& id, const Result<ordered_json>& op, const Result<ordered_json>& start)> check;
  };
  const std::vector<Case> cases = {
      {"rollback",
       [&](auto& id) {
         return tovik::testing::page_call_async(shell_, "component_rollback", {{"agentId", id}});
       },
       [&](auto& id, auto& op, auto& start) {
         EXPECT_EQ(op, rolled_back(id, "1.0.0"));
         EXPECT_EQ(start, ordered_json(nullptr));
         EXPECT_THAT(processes_in(root(id)), ElementsAre((root(id) / "1.0.0").string()));
         // The process exists before it has written its launch line, so the line is waited for.
         // One line shows that the waiting start did not start the agent a second time.
         EXPECT_TRUE(eventually([&] { return launches(root(id) / "1.0.0").size() == 1; }));
       }},
      {"uninstall",
       [&](auto& id) {
         return tovik::testing::page_call_async(shell_, "agent_uninstall", {{"agentId", id}, {"deleteData", false}});
       },
       [&](auto& id, auto& op, auto& start) {
         EXPECT_EQ(op, ordered_json(nullptr));
         // The uninstall has answered first, so the start finds no entry and has nothing to bring
         // back.
         EXPECT_EQ(error_of(start), fmt::format("agent {} not in registry", id));
         EXPECT_FALSE(fs::exists(root(id)));
         EXPECT_THAT(processes_in(root(id)), ::testing::IsEmpty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("held-") + c.name;
    installed_twice(id);
    // The preparation started the agent, so it has a host whose lock can be taken.
    const auto host = host_of(id);
    ASSERT_TRUE(host);
    auto held = host->op_lock.try_lock();
    ASSERT_TRUE(held);
    auto operation = c.operation(id);
    // The operation has passed its checks, holds the agent's gate and now waits for the stop. A
    // start pressed sooner could arrive before the gate was taken.
    const bool at_stop = eventually([&] { return host->op_lock.waiting() == 1; });
    std::future<Result<ordered_json>> start;
    if (at_stop) start = tovik::testing::page_call_async(shell_, "agent_start", {{"agentId", id}});
    const bool waits = at_stop && eventually([&] { return state_->agent_gates.waiting(id) == 1; });
    // Let go before the assertions, for the same reason as a pause is resumed first: the operation
    // must be able to end even if the test fails.
    held->unlock();
    ASSERT_TRUE(at_stop);
    EXPECT_TRUE(waits);
    const auto op = operation.get();
    c.check(id, op, start.get());
  }
}

// Every start of the sales agent, whichever road it takes, waits while an operation on it holds its gate.
TEST_F(ReleaseApplyTest, StartsOfTheSalesAgentWaitWhileAnOperationOnItRuns) {
  // Takes the gate the way a rollback or an update does, without running one.
  auto held = state_->agent_gates.try_operation("sales-agent");
  ASSERT_TRUE(held);
  std::vector<std::future<Result<ordered_json>>> calls;
  calls.push_back(tovik::testing::page_call_async(shell_, "agent_start", {{"agentId", "sales-agent"}}));
  calls.push_back(tovik::testing::page_call_async(shell_, "agent_restart", {{"agentId", "sales-agent"}}));
  calls.push_back(tovik::testing::page_call_async(shell_, "agent_stop", {{"agentId", "sales-agent"}}));
  calls.push_back(tovik::testing::page_call_async(shell_, "sales_agent_start"));
  calls.push_back(tovik::testing::page_call_async(shell_, "sales_agent_restart"));
  // The five calls are in the queue, both those by the general commands with the agent's id and
  // those by its own commands. One that went round the gate would leave the number at four.
  const bool waiting = eventually([&] { return state_->agent_gates.waiting("sales-agent") == calls.size(); });
  EXPECT_TRUE(events("sales-agent:status").empty());
  held->unlock();
  EXPECT_TRUE(waiting);
  // What they answer is not the point here. They must come to an end once the gate is free, and
  // one that does not shows up after 60 seconds instead of hanging the test.
  for (auto& call : calls) EXPECT_EQ(call.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(events("sales-agent:status").empty());
  // Another agent's gate holds nothing back.
  auto other = state_->agent_gates.try_operation("other");
  ASSERT_TRUE(other);
  // Gates are kept per agent: with the gate of "other" held, a stop of this agent is answered at
  // once.
  EXPECT_EQ(tovik::testing::page_call(shell_, "agent_stop", {{"agentId", "sales-agent"}}), ordered_json(nullptr));
}

}  // namespace
}  // namespace tovik::agent_host
