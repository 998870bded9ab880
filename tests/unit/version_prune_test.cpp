// Pruning an agent's install root: which folders a rollback can still use stay, every staging leftover goes, and
// nothing that is not a complete semantic version is touched.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "component/prune.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

// One row of the table. `current` and `previous` are the exact folder names to keep, with nullopt
// meaning there is none. `left` is the whole listing expected afterwards, folders and files
// together, so an entry wrongly removed and one wrongly left both fail the row.
struct PruneCase {
  const char* name;
  Names folders;  // each with a file inside, so a removal is a recursive one
  Names files;
  // The views point at string literals in the table, so they stay valid for as long as the rows
  // do.
  std::optional<std::string_view> current;
  std::optional<std::string_view> previous;
  Names left;
};

// Directory iteration has no defined order, so the names go into a set and compare regardless of
// it. It doesn't descend, and it throws when `dir` is missing.
Names names_in(const fs::path& dir) {
  Names out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class VersionPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders. A
    // leftover under the same id is cleared before the test starts.
    root_ = fs::temp_directory_path() / fmt::format("tovik-prune-{}", ::getpid());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(VersionPrune, KeepsCurrentAndPreviousAndClearsStaging) {
  const std::vector<PruneCase> cases = {
      {"older versions go", {"1.0.0", "1.1.0", "1.2.0"}, {}, "1.2.0", "1.1.0", {"1.1.0", "1.2.0"}},
      {"staging folders go, the current version's too",
       {"1.2.0", ".staging-1.2.0", ".staging-9.9.9", ".staging-.replaced-1.2.0"},
       {".staging-file"},
       "1.2.0",
       std::nullopt,
       {"1.2.0"}},
      {"not a complete version, or a file",
       {"v1.0.0", "1.0", "current", "01.0.0", ".hidden", "1.0.0 x"},
       {"1.1.0"},
       "2.0.0",
       std::nullopt,
       {"v1.0.0", "1.0", "current", "01.0.0", ".hidden", "1.0.0 x", "1.1.0"}},
      {"white space around a version: read as the registry reads versions, kept by its exact text",
       {"1.0.0 ", " 1.1.0", "\t1.2.0\n", "2.0.0 ", "2.1.0"},
       {},
       "2.0.0 ",
       "2.1.0",
       {"2.0.0 ", "2.1.0"}},
      {"pre-release", {"2.0.0-beta.1", "1.2.0"}, {}, "1.2.0", std::nullopt, {"1.2.0"}},
      {"keep is exact text", {"1.2.0+build.7", "1.2.0"}, {}, "1.2.0", std::nullopt, {"1.2.0"}},
      {"nothing kept", {"1.0.0", "1.1.0", "notes"}, {}, std::nullopt, std::nullopt, {"notes"}},
      {"after a rollback: no previous", {"1.1.0", "1.2.0"}, {}, "1.1.0", std::nullopt, {"1.1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "case";
    // The rows share one directory, so without this a name left by one row would show up in the
    // listing of the next.
    fs::remove_all(dir);
    for (const auto& f : c.folders) {
      fs::create_directories(dir / f / "bin");
      std::ofstream(dir / f / "bin" / "python") << "x";
    }
    for (const auto& f : c.files) {
      // A row with files but no folders would otherwise have no directory to write into. When the
      // directory exists already, this does nothing.
      fs::create_directories(dir);
      std::ofstream(dir / f) << "x";
    }
    // For example, with "1.2.0" current, "1.2.0+build.7" is a complete version with a different
    // text, so it goes. "01.0.0" has a leading zero and is no semantic version, so it stays.
    prune_agent_versions(dir, c.current, c.previous);
    EXPECT_EQ(names_in(dir), c.left);
  }
}

TEST_F(VersionPrune, MissingInstallRootIsNoError) {
  // The call must neither throw nor create the folder it was asked to prune.
  prune_agent_versions(root_ / "missing", "1.0.0", std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// A link named like a version, to a folder elsewhere: the link goes, never what it points at.
TEST_F(VersionPrune, LinkedVersionFolderLosesOnlyTheLink) {
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "keep") << "x";
  fs::create_directories(root_ / "install");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "install" / "1.0.0");
  prune_agent_versions(root_ / "install", "2.0.0", std::nullopt);
  EXPECT_EQ(names_in(root_ / "install"), Names{});
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "keep"));
}

}  // namespace
}  // namespace tovik::component
