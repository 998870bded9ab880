/*
 * Checks in which order the project root, the agent folders and the sales agent's data root are
 * chosen. Tests build a real folder tree below a temporary root and pass the resolvers a
 * FolderProbe or DataRootFolders with fixed answers, so the outcome depends on that tree and not
 * on the machine's own settings. Two tests look at the running process instead, and one of them
 * changes environment variables and puts them back. Tables list candidates from strongest to
 * weakest, so a changed order shows up as a named row.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/working_folders.h"
#include "sales_agent/data_root.h"

namespace tovik::app {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder tree, plus helpers that create entries in it by relative path.
// The tree is deleted before and after the test.
class WorkingFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's trees;
    // remove_all then clears leftovers of an earlier run that had the same id.
    root_ = fs::temp_directory_path() / fmt::format("working-folders-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The temporary folder may itself be reached through a link. Resolvers that return canonical
    // paths would then differ from the expected ones, so the root is resolved once, which requires
    // that it exists already.
    root_ = fs::canonical(root_);
    nowhere_ = root_ / "nowhere";
    fs::create_directories(nowhere_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(const fs::path& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  void file(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  // The marker is a relative folder path, and creating it is enough to make the folder above count
  // as a checkout.
  fs::path checkout(const fs::path& rel) {
    dir(rel / kCheckoutMarker);
    return root_ / rel;
  }

  // A probe that sees only the variables given, the working and executable folders given (none: unknown), a
  // resource folder beside the executable and a Tovik home in the test tree.
  FolderProbe probe(std::map<std::string, std::string> env, std::optional<fs::path> cwd, std::optional<fs::path> exe) {
    FolderProbe p;
    // The map is captured by value because the probe outlives this function's parameters.
    p.env = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p.current_dir = cwd;
    p.executable = exe;
    // Without an executable this reports an error instead of a path, which lets the tables reach
    // the candidates behind the resource folder.
    p.resource_dir = [exe]() -> Result<fs::path> {
      if (!exe) return fail("no executable");
      return exe->parent_path();
    };
    fs::path home = root_ / "tovik-home";
    p.data_root_folders = [home] { return sales_agent::DataRootFolders{home, {}, {}, {}, {}}; };
    return p;
  }

  // Canonical root of this test's tree; TearDown deletes everything below it.
  fs::path root_;
  // An existing folder with no marker and no agent folder, used as a working or executable folder
  // that should not win by its contents.
  fs::path nowhere_;
};

TEST_F(WorkingFolders, ProjectRootCandidatesInOrder) {
  fs::path co = checkout("co");
  dir("co/src/app/deep");
  fs::path other = checkout("other");
  // The vantor-agent folder created below it is what makes this folder count as an installation
  // when the executable lies in it.
  fs::path installed = dir("opt/tovik");
  dir("opt/tovik/vantor-agent");
  fs::path home = dir("home/user");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> cwd;
    std::optional<fs::path> exe;
    fs::path expected;
  };
  // Later rows remove the stronger candidates one by one: override, checkout above the working
  // folder, checkout above the executable, installation, HOME, resource folder, working folder and
  // finally ".". An override is not checked for existence, so "/no/such/root" is returned as
  // given, while one that is not valid UTF-8 is ignored and the search goes on to the checkout.
  const Case cases[] = {
      {"override, existing", {{kProjectRootVariable, other.string()}}, co / "src/app/deep", co / "Tovik", other},
      {"override, missing", {{kProjectRootVariable, "/no/such/root"}}, co, std::nullopt, "/no/such/root"},
      {"override, empty", {{kProjectRootVariable, ""}}, std::nullopt, std::nullopt, ""},
      {"override, not UTF-8", {{kProjectRootVariable, "/bad\xff"}}, co / "src/app/deep", std::nullopt, co},
      {"working folder inside a checkout, executable elsewhere",
       {{"HOME", home.string()}},
       co / "src/app/deep",
       installed / "Tovik",
       co},
      {"executable inside a checkout", {{"HOME", home.string()}}, nowhere_, other / "build/Tovik", other},
      {"installation beside the executable", {{"HOME", home.string()}}, nowhere_, installed / "Tovik", installed},
      {"profile folder", {{"HOME", home.string()}}, nowhere_, nowhere_ / "Tovik", home},
      {"resource folder", {}, nowhere_, nowhere_ / "bin/Tovik", nowhere_ / "bin"},
      {"working folder", {}, nowhere_, std::nullopt, nowhere_},
      {"nothing at all", {}, std::nullopt, std::nullopt, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_project_root(probe(c.env, c.cwd, c.exe)), c.expected) << c.name;
}

TEST_F(WorkingFolders, RelativeProjectRootIsTakenAgainstTheWorkingFolder) {
  // The root becomes the agent's working folder, which must be absolute: a relative choice is joined to ours as
  // text (no links resolved, "." and ".." and separators kept); an absolute one stays exactly as it is.
  fs::path cwd = dir("run");
  const std::string here = cwd.string();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> cwd;
    std::string expected;
  };
  const Case cases[] = {
      {"relative override", {{kProjectRootVariable, "proj"}}, cwd, here + "/proj"},
      {"relative override with dots", {{kProjectRootVariable, "../x/./y//z/"}}, cwd, here + "/../x/./y//z/"},
      {"override \".\"", {{kProjectRootVariable, "."}}, cwd, here + "/."},
      {"empty override", {{kProjectRootVariable, ""}}, cwd, here},
      {"relative profile folder", {{"HOME", "me"}}, cwd, here + "/me"},
      {"absolute override kept as written", {{kProjectRootVariable, "/a/./b//c/../"}}, cwd, "/a/./b//c/../"},
      {"working folder unknown", {{kProjectRootVariable, "proj"}}, std::nullopt, "proj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path got = resolve_project_root(probe(c.env, c.cwd, std::nullopt));
    // Path equality compares element by element and treats "a//b" like "a/b", so the native
    // strings are compared to prove that the text was kept.
    EXPECT_EQ(got.native(), c.expected);
  }
  // The folders found below the root follow it.
  auto f = resolve_working_folders(probe({{kProjectRootVariable, "proj"}}, cwd, std::nullopt));
  // No such folder exists here, so this is the unchecked fallback, built on the root after it was
  // made absolute.
  EXPECT_EQ(f.vantor_core_dir.native(), here + "/proj/vantor-agent");
}

TEST_F(WorkingFolders, FindProjectRootWalksUpToTheNearestCheckout) {
  fs::path outer = checkout("outer");
  fs::path inner = checkout("outer/nested/inner");
  dir("outer/nested/inner/a/b");
  // Both outer and inner lie above this folder; the walk has to stop at the first checkout it
  // meets.
  EXPECT_EQ(find_project_root(inner / "a/b"), inner);
  EXPECT_EQ(find_project_root(outer / "nested"), outer);
  EXPECT_EQ(find_project_root(nowhere_), std::nullopt);
  // A file named like the marker does not count.
  file("fake/src/shell/gtk");
  EXPECT_EQ(find_project_root(root_ / "fake"), std::nullopt);
  // A start folder that does not exist gives no result rather than an error.
  EXPECT_EQ(find_project_root(root_ / "missing/path"), std::nullopt);
}

TEST_F(WorkingFolders, InstalledLayoutAndBundleLayout) {
  fs::path installed = dir("opt/tovik");
  fs::path real_core = dir("real/vantor-agent");
  // The link makes the two possible answers differ: the installation is reported where the
  // executable lies, but the core folder at the link's target.
  fs::create_directory_symlink(real_core, installed / "vantor-agent");
  auto p = probe({}, nowhere_, installed / "Tovik");
  EXPECT_EQ(packaged_install_dir(p), installed);
  // Without a vantor-agent folder beside the executable there is no installation, and the same
  // holds when the executable is unknown.
  EXPECT_EQ(packaged_install_dir(probe({}, nowhere_, nowhere_ / "Tovik")), std::nullopt);
  EXPECT_EQ(packaged_install_dir(probe({}, nowhere_, std::nullopt)), std::nullopt);
  // The project root is the executable's folder; the core folder is its "vantor-agent", links resolved.
  auto f = resolve_working_folders(p);
  EXPECT_EQ(f.project_root, installed);
  EXPECT_EQ(f.vantor_core_dir, real_core);

  fs::path contents = dir("App.app/Contents");
  dir("App.app/Contents/MacOS");
  // From Contents/MacOS/Tovik the resources are found by going up to Contents and down into
  // Resources. The executable itself need not exist on disk.
  auto bundle = probe({}, nowhere_, contents / "MacOS/Tovik");
  EXPECT_EQ(bundle_resource_dir(bundle), std::nullopt);  // no Resources folder yet
  dir("App.app/Contents/Resources/vantor-core");
  EXPECT_EQ(bundle_resource_dir(bundle), contents / "Resources");
  EXPECT_EQ(bundle_resource_dir(probe({}, nowhere_, root_ / "Contents/Other/Tovik")), std::nullopt);
}

TEST_F(WorkingFolders, CoreFolderCandidatesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;  // made below the test root
    std::map<std::string, std::string> env;
    std::string exe;    // below the test root
    fs::path expected;  // below the test root unless absolute
  };
  // Several rows also create a weaker candidate to prove precedence: with both proj/vantor-agent
  // and vantor-core present, the one inside the project root wins. In the second row the byte 0xC3
  // opens a two-byte UTF-8 sequence that "(" cannot complete, so the override is skipped.
  const Case cases[] = {
      {"override", {"proj/vantor-agent"}, {{kCoreDirVariable, "/custom/core"}}, "bin/Tovik", "/custom/core"},
      {"override not UTF-8 does not count",
       {"proj/vantor-agent"},
       {{kCoreDirVariable, "\xc3("}},
       "bin/Tovik",
       "proj/vantor-agent"},
      {"in the project root", {"proj/vantor-agent", "vantor-core"}, {}, "bin/Tovik", "proj/vantor-agent"},
      {"beside the project root, canonical", {"vantor-core", "bin/vantor-agent"}, {}, "bin/Tovik", "vantor-core"},
      {"resource folder, agent first", {"bin/vantor-agent", "bin/vantor-core"}, {}, "bin/Tovik", "bin/vantor-agent"},
      {"resource folder, core", {"bin/vantor-core"}, {}, "bin/Tovik", "bin/vantor-core"},
      {"bundle resources",
       {"B/Contents/MacOS", "B/Contents/Resources/vantor-core"},
       {},
       "B/Contents/MacOS/Tovik",
       "B/Contents/Resources/vantor-core"},
      {"fallback, unchecked", {}, {}, "bin/Tovik", "proj/vantor-agent"},
  };
  for (const auto& c : cases) {
    // Folders left from the previous row could outrank the one expected now, so each row starts
    // from an empty tree.
    fs::remove_all(root_ / "case");
    fs::path base = dir("case/proj").parent_path();
    for (const auto& d : c.dirs) fs::create_directories(base / d);
    fs::path proj = base / "proj";
    auto p = probe(c.env, nowhere_, base / c.exe);
    fs::path expected = c.expected.is_absolute() ? c.expected : base / c.expected;
    // The project root is passed in directly, so a failure here points to the core folder's order
    // and not to the root's.
    EXPECT_EQ(resolve_vantor_core_dir(proj, p), expected) << c.name;
  }
}

TEST_F(WorkingFolders, SalesAgentFolderCandidatesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // The two middle rows each create the expected folder, and where a weaker candidate is also
  // present it must lose. The last row creates none, and the path below the project root is
  // returned although nothing is there.
  const Case cases[] = {
      {"override, even empty", {"proj/sales-agent"}, {{kSalesAgentDirVariable, ""}}, ""},
      {"in the project root", {"proj/sales-agent", "sales-agent"}, {}, "proj/sales-agent"},
      {"beside the project root", {"sales-agent", "bin/sales-agent"}, {}, "sales-agent"},
      {"beside the executable", {"bin/sales-agent"}, {}, "bin/sales-agent"},
      {"fallback, unchecked", {}, {}, "proj/sales-agent"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "case");
    fs::path base = dir("case/proj").parent_path();
    for (const auto& d : c.dirs) fs::create_directories(base / d);
    auto p = probe(c.env, nowhere_, base / "bin/Tovik");
    // Joining an empty path to base would give base with a trailing separator, so the empty
    // expectation is kept apart.
    fs::path expected = c.expected.empty() ? fs::path() : base / c.expected;
    EXPECT_EQ(resolve_sales_agent_dir(base / "proj", p), expected) << c.name;
  }
}

TEST_F(WorkingFolders, MissingOverriddenRootFallsBackBelowIt) {
  fs::path missing = root_ / "not-there";
  // None of the candidate folders exist around this root or the executable, so both agent folders
  // end in their fallbacks below the missing root.
  auto f = resolve_working_folders(probe({{kProjectRootVariable, missing.string()}}, nowhere_, nowhere_ / "Tovik"));
  EXPECT_EQ(f.project_root, missing);
  EXPECT_EQ(f.vantor_core_dir, missing / "vantor-agent");
  EXPECT_EQ(f.sales_agent_dir, missing / "sales-agent");
  // The database lies below the data root in the Tovik home, never below the project or code folder.
  EXPECT_EQ(f.sales_agent_db_path, root_ / "tovik-home/agents/whatsapp-agent/data/sales-agent.sqlite3");
}

TEST_F(WorkingFolders, ProcessProbeSeesThisProcess) {
  FolderProbe p = FolderProbe::of_process();
  EXPECT_EQ(p.current_dir, fs::current_path());
  // The following lines dereference the executable, so the test must stop here if it is unknown.
  ASSERT_TRUE(p.executable.has_value());
  // On Linux this link names the running binary; resolving it means the probe has to report the
  // real file, not the link.
  EXPECT_EQ(*p.executable, fs::canonical("/proc/self/exe"));
  EXPECT_EQ(p.resource_dir(), p.executable->parent_path());
}

// The sales agent's data root ---------------------------------------------------------------------------------

class DataRoot : public WorkingFolders {
 protected:
  // The last two folders are equal on purpose, so that the list of older roots has a repeat to
  // drop.
  sales_agent::DataRootFolders folders() {
    return {root_ / "home/.tovik", root_ / "local/app", root_ / "roaming/app", root_ / "roaming", root_ / "roaming"};
  }
};

TEST_F(DataRoot, LegacyRootsInOrderWithoutRepeats) {
  using sales_agent::legacy_sales_agent_roots;
  // The five folders would give five roots, but the two equal ones collapse into one, leaving
  // four. The Tovik home gets "agents/sales-agent" appended, the others just "sales-agent".
  EXPECT_EQ(legacy_sales_agent_roots(folders()),
            (std::vector<fs::path>{root_ / "home/.tovik/agents/sales-agent", root_ / "local/app/sales-agent",
                                   root_ / "roaming/app/sales-agent", root_ / "roaming/sales-agent"}));
  // Folders that are not set are left out and do not shift the order of the rest.
  sales_agent::DataRootFolders sparse{root_ / "h", std::nullopt, std::nullopt, std::nullopt, root_ / "appdata"};
  EXPECT_EQ(legacy_sales_agent_roots(sparse),
            (std::vector<fs::path>{root_ / "h/agents/sales-agent", root_ / "appdata/sales-agent"}));
}

TEST_F(DataRoot, ChoosesThePrimaryThenTheFirstOlderFolderWithData) {
  using sales_agent::sales_agent_data_root;
  // Data is only ever added below, each time in a stronger folder, so every new answer must beat
  // the ones still present. The roaming folder wins first, then the local one, then the Tovik
  // home's older root, and finally the primary root.
  fs::path primary = root_ / "home/.tovik/agents/whatsapp-agent";
  // No data anywhere: the primary root, though it does not exist.
  EXPECT_EQ(sales_agent_data_root(folders()), primary);
  // An empty primary folder and older folders with data: the first of them.
  dir("home/.tovik/agents/whatsapp-agent");
  file("roaming/app/sales-agent/bridge-config.json");
  EXPECT_EQ(sales_agent_data_root(folders()), root_ / "roaming/app/sales-agent");
  dir("local/app/sales-agent/materials");
  EXPECT_EQ(sales_agent_data_root(folders()), root_ / "local/app/sales-agent");
  // A folder where the database file should be still counts as data.
  dir("home/.tovik/agents/sales-agent/data/sales-agent.sqlite3");
  EXPECT_EQ(sales_agent_data_root(folders()), root_ / "home/.tovik/agents/sales-agent");
  // The primary root with only its bridge configuration wins over every older database.
  file("home/.tovik/agents/whatsapp-agent/bridge-config.json");
  EXPECT_EQ(sales_agent_data_root(folders()), primary);
}

TEST_F(DataRoot, DataMarkers) {
  using sales_agent::has_sales_agent_data;
  EXPECT_FALSE(has_sales_agent_data(root_ / "missing"));
  dir("a/data");
  EXPECT_FALSE(has_sales_agent_data(root_ / "a"));  // a data folder without the database is not data
  file("a/data/sales-agent.sqlite3");
  EXPECT_TRUE(has_sales_agent_data(root_ / "a"));
  file("b/materials");  // any kind of entry
  EXPECT_TRUE(has_sales_agent_data(root_ / "b"));
  // Only existence counts, so even a folder with the configuration file's name marks data.
  dir("c/bridge-config.json");
  EXPECT_TRUE(has_sales_agent_data(root_ / "c"));
}

// Changes the real environment, so every change goes through set, which records the old value for
// the loop at the end. The checks are EXPECT rather than ASSERT, so a failed one does not leave
// the test before that loop.
TEST_F(DataRoot, ProcessFoldersFollowTheEnvironment) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  auto set = [&](const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  set("HOME", (root_ / "h").string());
  set("XDG_CONFIG_HOME", (root_ / "cfg").string());
  set("XDG_DATA_HOME", (root_ / "data").string());
  set("APPDATA", (root_ / "cfg").string());
  set("TOVIK_HOME", "");
  set("VANTOR_HOME", std::nullopt);
  // Must come after the variables are set, since the folders are read from the environment during
  // this call.
  auto f = sales_agent::DataRootFolders::of_process();
  EXPECT_EQ(f.tovik_home, root_ / "h/.tovik");  // an empty TOVIK_HOME does not count
  EXPECT_EQ(f.app_local_data, root_ / "data/com.norquil.vantor-tovik");
  EXPECT_EQ(f.app_roaming_data, root_ / "cfg/com.norquil.vantor-tovik");
  EXPECT_EQ(f.roaming_data, root_ / "cfg");
  EXPECT_EQ(f.appdata_env, root_ / "cfg");
  // The roaming folder and APPDATA name the same folder: it is tested once.
  EXPECT_EQ(sales_agent::legacy_sales_agent_roots().size(), 4u);
  set("VANTOR_HOME", (root_ / "vh").string());
  // VANTOR_HOME is taken as the home itself, with no ".tovik" added, and goes before the folder
  // derived from HOME.
  EXPECT_EQ(sales_agent::DataRootFolders::of_process().tovik_home, root_ / "vh");
  // Creating the file also creates its parent folder "materials", which is the marker that makes
  // this older root count. The new home's primary root has no data, so the older one is chosen.
  file("vh/agents/sales-agent/materials/x");
  EXPECT_EQ(sales_agent::sales_agent_data_root(), root_ / "vh/agents/sales-agent");
  // VANTOR_HOME was set twice and so has two entries, the original value and then "unset". Going
  // backwards applies the original last; going forwards would leave the variable unset.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->value) ::setenv(it->name, it->value->c_str(), 1);
    else ::unsetenv(it->name);
  }
}

}  // namespace
}  // namespace tovik::app
