// An update that re-applies the installed version and is killed between setting the live version folder aside and
// moving the new one in: the registry names a folder that is not there. The next start's clean-up puts the folder
// back, and the agent then starts from it (the stand-in backend, a stub "uvicorn" run by the real Python through the
// package's interpreter link).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_host/agent_commands.h"
#include "agent_host/host.h"
#include "app/commands.h"
#include "component/extract.h"
#include "component/registry.h"
#include "component/startup.h"
#include "core/log.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/page_call.h"
#include "support/quick_agent_host.h"

namespace tovik::agent_host {
namespace {

namespace fs = std::filesystem;
namespace as = agent_status;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tovik::testing::eventually;
using tovik::testing::free_port;
using tovik::testing::slurp;
using tovik::testing::TempDir;

constexpr const char* kAgent = "demo-agent";
constexpr const char* kVersion = "1.2.0";

class PromotionRestoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tovik::testing::use_sandbox_home();
    ::setenv("PYTHONPATH", (tovik::testing::fixtures_dir() / "fake_agent_backend").c_str(), 1);
  }

  void SetUp() override {
    component::set_local_data_dir_resolver([dir = dir_.path() / "local"]() -> Result<fs::path> { return dir; });
    fs::create_directories(runtime_ / "bin");
    fs::create_symlink(tovik::testing::python(), runtime_ / "bin" / "python");
    state_ = std::make_shared<state::AppState>(dir_.path(), dir_.path() / "core", dir_.path() / "sales",
                                               dir_.path() / "db", "key-0123456789", std::nullopt);
    tovik::testing::use_quick_agent_host(*settings_);
    shell_.managed().manage(state_);
    shell_.managed().manage(settings_);
    shell_.managed().manage(runtime_threads_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  void TearDown() override {
    (void)tovik::testing::page_call(shell_, "agent_stop", {{"agentId", kAgent}});
    runtime_threads_.reset();
    component::set_local_data_dir_resolver({});
  }

  // The agent's package at kVersion on `port`, built by the packages' fixture script.
  fs::path package(std::uint16_t port) {
    const ordered_json manifest = {{"manifestVersion", 1},
                                   {"agentId", kAgent},
                                   {"version", kVersion},
                                   {"launch", {{"module", "demo_agent:app"}, {"port", port}, {"fixedPort", true}}}};
    const fs::path zip = dir_.path() / "package.zip";
    const std::string cmd =
        fmt::format("python3 '{}' --package '{}' '{}' 0 > /dev/null",
                    (tovik::testing::fixtures_dir() / "make_packages.py").string(), zip.string(), manifest.dump());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return zip;
  }

  // Installs the package as the apply does: unpacked into its version folder and recorded in the registry.
  fs::path install(const fs::path& zip, std::uint16_t port) {
    auto folder = component::extract_agent_package(zip, root(), kVersion, runtime_);
    EXPECT_TRUE(folder) << folder.error().text();
    component::AgentEntry entry;
    entry.current_version = kVersion;
    entry.install_path = folder->string();
    entry.data_dir = component::agent_data_dir(kAgent).string();
    entry.venv_python = (*folder / ".venv" / "bin" / "python").string();
    entry.port = port;
    const fs::path path = *component::component_registry_path();
    component::Registry registry = component::load_component_registry(path);
    component::upsert_registry_agent(registry, kAgent, entry);
    EXPECT_TRUE(component::save_component_registry(path, registry));
    return *folder;
  }

  // The same package applied again in a copy of this process that is killed right after the live version folder
  // was set aside, before the new one moved in.
  void reapply_killed_between_the_renames(const fs::path& zip) {
    log::flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
      component::ExtractOptions options;
      options.rename = [](const fs::path& from, const fs::path& to) {
        const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        if (err == 0) ::raise(SIGKILL);
        return err;
      };
      (void)component::extract_agent_package(zip, root(), kVersion, runtime_, options);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  static fs::path root() { return *component::agent_install_root(kAgent); }
  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  bool running(std::uint16_t port) {
    ordered_json last;
    for (const auto& e : shell_.events())
      if (e.event == "agent:status" && e.payload["agentId"] == kAgent) last = e.payload;
    return last == agent_status_event(kAgent, as::Running{port});
  }

  TempDir dir_;
  fs::path runtime_ = dir_.path() / "core" / ".python";
  shell::HeadlessShell shell_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<AgentHostSettings> settings_ = std::make_shared<AgentHostSettings>();
  std::shared_ptr<rt::Runtime> runtime_threads_ = std::make_shared<rt::Runtime>(rt::RuntimeOptions{4, 8});
};

TEST_F(PromotionRestoreTest, TheNextStartPutsTheFolderBackAndTheAgentRunsTheVersionTheRegistryNames) {
  const std::uint16_t port = free_port();
  const fs::path zip = package(port);
  const fs::path folder = install(zip, port);
  std::ofstream(folder / "installed-first.txt") << "the folder the registry names";

  reapply_killed_between_the_renames(zip);
  ASSERT_EQ(names_in(root()), (std::set<std::string>{".staging-1.2.0", component::set_aside_name(kVersion)}));

  component::prune_registered_agents_at_startup();
  EXPECT_EQ(names_in(root()), std::set<std::string>{kVersion});
  EXPECT_EQ(slurp(folder / "installed-first.txt"), "the folder the registry names");

  ASSERT_EQ(tovik::testing::page_call(shell_, "agent_start", {{"agentId", kAgent}}), ordered_json(nullptr));
  ASSERT_TRUE(eventually([&] { return running(port); }));
  const auto launches = tovik::testing::lines_of(slurp(folder / "launches.log"));
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(launches[0])["cwd"], folder.string());
}

}  // namespace
}  // namespace tovik::agent_host
