// Paths of an installation that outlive an update: the per-user installation's version folders behind "current",
// and the program a restart runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/install_layout.h"
#include "support/child_io.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

class InstallLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // A per-user installation with two version folders, "current" naming the newer one.
    for (const auto* folder : {"app-0.5.5.Ab12Cd/vantor-agent/.python/bin", "app-0.5.4.Zz99Yy/vantor-agent"})
      fs::create_directories(root() / folder);
    fs::create_directory_symlink("app-0.5.5.Ab12Cd", root() / "current");
    program(root() / "app-0.5.5.Ab12Cd" / "Tovik");
    program(root() / "app-0.5.4.Zz99Yy" / "Tovik");
    // An installation with a fixed folder, linked from a folder of programs (the Debian package's layout).
    fs::create_directories(dir_.path() / "usr" / "lib" / "vantor-tovik" / "vantor-agent");
    fs::create_directories(dir_.path() / "usr" / "bin");
    program(dir_.path() / "usr" / "lib" / "vantor-tovik" / "Tovik");
    fs::create_symlink("../lib/vantor-tovik/Tovik", dir_.path() / "usr" / "bin" / "tovik");
    program(dir_.path() / "usr" / "bin" / "other");
  }

  fs::path root() const { return dir_.path() / "share" / "vantor-tovik"; }

  static void program(const fs::path& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  testing::TempDir dir_;
};

TEST_F(InstallLayout, PathsInsideTheCurrentVersionGoThroughTheLink) {
  const fs::path current = root() / "current";
  const fs::path lib = dir_.path() / "usr" / "lib" / "vantor-tovik";
  struct Row {
    fs::path given;
    fs::path stable;
  };
  const std::vector<Row> rows = {
      {root() / "app-0.5.5.Ab12Cd" / "vantor-agent" / ".python", current / "vantor-agent" / ".python"},
      {root() / "app-0.5.5.Ab12Cd" / "vantor-agent", current / "vantor-agent"},
      {root() / "app-0.5.5.Ab12Cd" / "Tovik", current / "Tovik"},
      {root() / "app-0.5.5.Ab12Cd", current},
      // Not (or no longer) the version in use: it stays as it is.
      {root() / "app-0.5.4.Zz99Yy" / "vantor-agent", root() / "app-0.5.4.Zz99Yy" / "vantor-agent"},
      // Already through the link, or not in such an installation at all.
      {current / "vantor-agent", current / "vantor-agent"},
      {lib / "vantor-agent", lib / "vantor-agent"},
      {"relative/app-1/x", "relative/app-1/x"},
  };
  for (const auto& r : rows) EXPECT_EQ(stable_install_path(r.given), r.stable) << r.given;

  // A "current" that is a folder of its own, not a link, is no installation's switch.
  fs::remove(current);
  fs::create_directory(current);
  EXPECT_EQ(stable_install_path(root() / "app-0.5.5.Ab12Cd" / "Tovik"), root() / "app-0.5.5.Ab12Cd" / "Tovik");
}

TEST_F(InstallLayout, RestartRunsTheProgramByThePathItWasStartedBy) {
  const fs::path per_user = root() / "app-0.5.5.Ab12Cd" / "Tovik";
  const fs::path packaged = dir_.path() / "usr" / "lib" / "vantor-tovik" / "Tovik";
  const fs::path bin = dir_.path() / "usr" / "bin";
  const std::string search = "/nonexistent:" + bin.string();
  struct Row {
    std::string argv0;
    fs::path cwd;
    fs::path executable;
    fs::path restart;
  };
  const std::vector<Row> rows = {
      // The menu entry's path through "current", and the Debian package's command looked up on the search path.
      {(root() / "current" / "Tovik").string(), "/", per_user, root() / "current" / "Tovik"},
      {"tovik", "/", packaged, bin / "tovik"},
      // A relative start from the program's own folder.
      {"./vantor-tovik/Tovik", dir_.path() / "usr" / "lib", packaged,
       dir_.path() / "usr" / "lib" / "vantor-tovik" / "Tovik"},
      // A name that leads to another program, or to none: the running program's file, through "current".
      {"other", "/", per_user, root() / "current" / "Tovik"},
      {"not-on-the-path", "/", packaged, packaged},
      {"", "/", per_user, root() / "current" / "Tovik"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(restart_program_path(r.argv0, search, r.cwd, r.executable), r.restart) << r.argv0;
}

// What an older version of the same installation shipped, at the same place in its own version folder: the sales
// agent an update installed while the program ran left behind.
TEST_F(InstallLayout, TheSamePlaceInAnotherVersionFolder) {
  const fs::path shipped = root() / "app-0.5.5.Ab12Cd" / "sales-agent";
  const fs::path lib = dir_.path() / "usr" / "lib" / "vantor-tovik";
  struct Row {
    fs::path path;
    fs::path of;
    bool same;
  };
  const std::vector<Row> rows = {
      {root() / "app-0.5.4.Zz99Yy" / "sales-agent", shipped, true},
      {root() / "app-0.5.4.Zz99Yy" / "sales-agent" / "", shipped, true},
      {root() / "app-0.5.3.Gone00" / "sales-agent", shipped, true},  // gone by now: lexical
      // The very folder, another place, a folder that is no version folder, another installation.
      {shipped, shipped, false},
      {root() / "app-0.5.4.Zz99Yy" / "vantor-agent", shipped, false},
      {root() / "app-0.5.4.Zz99Yy" / "sales-agent" / "sub", shipped, false},
      {root() / "backup" / "sales-agent", shipped, false},
      {dir_.path() / "elsewhere" / "app-0.5.4.Zz99Yy" / "sales-agent", shipped, false},
      {"relative/app-1/sales-agent", shipped, false},
      // Not inside a per-user installation at all.
      {lib / "sales-agent", lib / "sales-agent", false},
      {root() / "app-0.5.4.Zz99Yy" / "sales-agent", lib / "sales-agent", false},
  };
  for (const auto& r : rows) EXPECT_EQ(same_place_in_another_version(r.path, r.of), r.same) << r.path << " " << r.of;

  // Without the "current" link it is no installation of ours.
  fs::remove(root() / "current");
  EXPECT_FALSE(same_place_in_another_version(root() / "app-0.5.4.Zz99Yy" / "sales-agent", shipped));
}

// Started as "cd .../current && ./Tovik": the folder is the link as the shell names it ($PWD), not its target.
TEST_F(InstallLayout, TheStartFolderIsKeptAsTheUserNamedIt) {
  const fs::path version = root() / "app-0.5.5.Ab12Cd";
  const fs::path current = root() / "current";
  fs::create_directory_symlink(version, dir_.path() / "elsewhere");
  struct Row {
    std::optional<std::string> pwd;
    fs::path folder;
  };
  const std::vector<Row> rows = {
      {current.string(), current},
      {version.string(), version},
      {(dir_.path() / "elsewhere").string(), dir_.path() / "elsewhere"},
      // Not the same folder, not absolute, not plain, not there, not set: the folder itself.
      {(root() / "app-0.5.4.Zz99Yy").string(), version},
      {"current", version},
      {(root() / "." / "current").string(), version},
      {(current / ".." / "current").string(), version},
      {(root() / "nothing").string(), version},
      {std::nullopt, version},
  };
  for (const auto& r : rows)
    EXPECT_EQ(start_folder(r.pwd ? r.pwd->c_str() : nullptr, version), r.folder) << r.pwd.value_or("(unset)");

  // With the restart's question: the program through the link, so that a restart after an update runs the version
  // "current" names then.
  const fs::path start = start_folder(current.c_str(), version);
  EXPECT_EQ(restart_program_path("./Tovik", "", start, version / "Tovik"), current / "Tovik");
}

}  // namespace
}  // namespace tovik::platform
