/*
 * Checks which folder and version `sales_agent_info` reports, and how the registry view supplies
 * the installed entry. The info tests put an optional `SalesAgentRegistry` into a headless shell,
 * give `AppState` a start-up folder and run the async call to its end on a runtime. The
 * `RegistryView` tests instead write a real registry file under a temporary data folder and call
 * the view's lookup after each change.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "app/state_setup.h"
#include "component/registry.h"
#include "sales_agent/status.h"
#include "shell/headless/headless_shell.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/scoped_env.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;
using tovik::testing::TempDir;

// Parent folders come first because an `ofstream` doesn't create them; without that step no file
// would appear.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "<html>";
}

TEST(SalesAgentInfo, InstallPathWinsWhenAFolderAndGivesTheInstalledVersion) {
  TempDir t;
  tovik::testing::ScopedEnv env;
  env.set("TOVIK_HOME", (t.path() / "home").string());
  const fs::path installed = t.path() / "installed";
  const fs::path fallback = t.path() / "fallback";  // no frontend
  touch(installed / "frontend" / "dist" / "index.html");
  fs::create_directories(fallback);
  touch(t.path() / "a-file");

  struct Row {
    const char* label;
    std::optional<InstalledSalesAgent> entry;
    bool want_frontend;
    std::optional<std::string> want_version;
  };
  // The missing path and the plain file both give no frontend, as neither is a folder and
  // `fallback` has none to offer. The version still comes from the entry: "gone" reports 2.1.0
  // with `frontend_built` false.
  const Row rows[] = {
      {"installPath a folder", InstalledSalesAgent{installed.string(), "2.1.0"}, true, "2.1.0"},
      {"installPath missing", InstalledSalesAgent{(t.path() / "gone").string(), "2.1.0"}, false, "2.1.0"},
      {"installPath a file", InstalledSalesAgent{(t.path() / "a-file").string(), "2.1.0"}, false, "2.1.0"},
      {"no entry", std::nullopt, false, std::nullopt},
  };
  rt::Runtime runtime;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    shell::HeadlessShell shell;
    // A new shell per row keeps one row's registry out of the next. The lookup captures `r` by
    // reference, which holds because the shell ends within the same iteration.
    shell.managed().manage(std::make_shared<SalesAgentRegistry>(SalesAgentRegistry{[&] { return r.entry; }}));
    state::AppState state("/p", "/c", fallback, "/db", "key", std::nullopt);
    core::SalesAgentStatus idle = core::sales_agent_status::Idle{};
    auto info = tovik::test::block_on(runtime.executor(), sales_agent_info(shell, state, idle));
    EXPECT_EQ(info.frontend_built, r.want_frontend);
    EXPECT_EQ(info.installed_version, r.want_version);
  }
}

// Nothing is put into `shell.managed()`, so the frontend can only be found through the folder
// given to `AppState`, and no version is known.
TEST(SalesAgentInfo, WithoutARegistryViewTheStartUpFolderIsUsed) {
  TempDir t;
  touch(t.path() / "frontend" / "dist" / "index.html");
  shell::HeadlessShell shell;
  state::AppState state("/p", "/c", t.path(), "/db", "key", std::nullopt);
  rt::Runtime runtime;
  core::SalesAgentStatus idle = core::sales_agent_status::Idle{};
  auto info = tovik::test::block_on(runtime.executor(), sales_agent_info(shell, state, idle));
  EXPECT_TRUE(info.frontend_built);
  EXPECT_EQ(info.installed_version, std::nullopt);
}

class RegistryView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver is shared by the whole process, so `TearDown` must reset it or later tests
    // would be pointed at this test's temporary folder. The lambda holds its own copy of the path.
    component::set_local_data_dir_resolver([dir = t_.path() / "local"]() -> Result<fs::path> { return dir; });
  }
  void TearDown() override { component::set_local_data_dir_resolver({}); }
  TempDir t_;
};

TEST_F(RegistryView, ReadsTheSalesAgentEntryAfreshOrNothing) {
  // One view serves the whole test. Its answers change with the file on disk, which shows that
  // each lookup reads again.
  auto view = app::sales_agent_registry_view();
  EXPECT_EQ(view.lookup(), std::nullopt) << "no registry file";

  const fs::path path = *component::component_registry_path();
  component::Registry registry;
  component::AgentEntry other;
  other.current_version = "9.9.9";
  other.install_path = "/x";
  component::upsert_registry_agent(registry, "other-agent", other);
  ASSERT_TRUE(component::save_component_registry(path, registry));
  EXPECT_EQ(view.lookup(), std::nullopt) << "no sales-agent entry";

  component::AgentEntry sales;
  sales.current_version = "1.3.0";
  sales.install_path = "/opt/sales";
  component::upsert_registry_agent(registry, "sales-agent", sales);
  ASSERT_TRUE(component::save_component_registry(path, registry));
  auto entry = view.lookup();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->install_path, "/opt/sales");
  EXPECT_EQ(entry->current_version, "1.3.0");

  // A valid entry was found just before, so an empty answer here also rules out a remembered
  // result.
  component::set_local_data_dir_resolver([]() -> Result<fs::path> { return fail("no folder"); });
  EXPECT_EQ(view.lookup(), std::nullopt) << "registry not locatable";
}

}  // namespace
}  // namespace tovik::sales_agent
