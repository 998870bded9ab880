/*
 * Checks the functions that find the user's folders, with a controlled environment and real files.
 * Each test sets HOME or the XDG variables, calls the function and compares the returned path or
 * the error text. The private temporary and cache folders are also created for real, mostly below
 * a scratch root, and their mode is read back. The refusal tests first plant a wrong object at the
 * target path, then check that the call names both the path and the reason, or at least the
 * reason.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "support/scoped_env.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

using tovik::testing::ScopedEnv;

class KnownFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("known-folders-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted run with the same process id may have left files here, and a leftover target
    // would change what the tests see.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  ScopedEnv env_;
};

// Gives the home folder from the password database for the real user id. This is the value
// expected when HOME is unset or empty, so the test works for whichever account runs it.
std::string passwd_home_of_us() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "";
}

// The rows share one process, so a value remembered from an earlier call would show: "xdg set"
// expects /x/cfg, and the next row expects /h/u/.config again.
TEST_F(KnownFolders, ResolveFromTheEnvironmentOnEveryCall) {
  using Opt = std::optional<std::string>;
  struct Row {
    const char* what;
    // An absent value leaves the variable unset, while "" sets it to an empty string; both must
    // lead to the same fallback.
    Opt home, config, data, state;
    std::string want_home, want_roaming, want_local, want_state;
  };
  const std::string pw_home = passwd_home_of_us();
  // Each variable is judged by itself, and an XDG value counts when it is absolute. In "home
  // unset", data is /x/data while config falls back to the password home plus /.config; in "xdg
  // relative", rel/cfg gives way to /h/u/.config.
  const std::vector<Row> rows = {
      {"plain home", "/h/u", std::nullopt, std::nullopt, std::nullopt, "/h/u", "/h/u/.config", "/h/u/.local/share",
       "/h/u/.local/state"},
      {"xdg set", "/h/u", "/x/cfg", "/x/data", "/x/state", "/h/u", "/x/cfg", "/x/data", "/x/state"},
      {"xdg empty", "/h/u", "", "", "", "/h/u", "/h/u/.config", "/h/u/.local/share", "/h/u/.local/state"},
      {"xdg relative", "/h/u", "rel/cfg", "rel/data", "rel/state", "/h/u", "/h/u/.config", "/h/u/.local/share",
       "/h/u/.local/state"},
      {"home unset", std::nullopt, std::nullopt, "/x/data", std::nullopt, pw_home, pw_home + "/.config", "/x/data",
       pw_home + "/.local/state"},
      {"home empty", "", "/x/cfg", std::nullopt, "/x/state", pw_home, "/x/cfg", pw_home + "/.local/share", "/x/state"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    env_.set("HOME", r.home);
    env_.set("XDG_CONFIG_HOME", r.config);
    env_.set("XDG_DATA_HOME", r.data);
    env_.set("XDG_STATE_HOME", r.state);
    auto home = home_dir();
    auto roaming = roaming_data_dir();
    auto local = local_data_dir();
    auto state = local_state_dir();
    // Stops here when a result is missing, because the lines below dereference all four.
    ASSERT_TRUE(home && roaming && local && state);
    EXPECT_EQ(home->string(), r.want_home);
    EXPECT_EQ(roaming->string(), r.want_roaming);
    EXPECT_EQ(local->string(), r.want_local);
    EXPECT_EQ(state->string(), r.want_state);
  }
}

TEST_F(KnownFolders, PrivateTempIsCreatedWithMode0700UnderTheRuntimeFolder) {
  env_.set("XDG_RUNTIME_DIR", root_.string());
  // Under this mask a mkdir with 0700 yields 0500 (0700 & ~0277), so the 0700 expected below
  // cannot come from the mkdir argument alone. The old mask is put back before the first ASSERT,
  // which would leave the test at once; the mask belongs to the whole process.
  mode_t old_mask = ::umask(0277);  // a umask that would leave the folder unwritable to us
  auto dir = private_temp_dir();
  ::umask(old_mask);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, root_ / "vantor-tovik");
  // lstat does not follow links, so a symbolic link to a good folder would fail the directory
  // check.
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A second call accepts the folder it made, and keeps what is in it.
  std::ofstream(*dir / "kept") << "x";
  auto again = private_temp_dir();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(fs::exists(*again / "kept"));
}

// Unset, empty and relative values must all lead to the same folder, named after the effective
// user id. It lies outside root_, so TearDown leaves it in place and a later call has to accept
// it.
TEST_F(KnownFolders, PrivateTempFallsBackToAFolderPerUserInTmp) {
  for (std::optional<std::string> runtime :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/run")}) {
    env_.set("XDG_RUNTIME_DIR", runtime);
    auto dir = private_temp_dir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(dir->string(), "/tmp/vantor-tovik-" + std::to_string(::geteuid()));
  }
}

TEST_F(KnownFolders, PrivateTempRefusesWhatIsNotOurPrivateFolder) {
  env_.set("XDG_RUNTIME_DIR", root_.string());
  const fs::path target = root_ / "vantor-tovik";
  const fs::path elsewhere = root_ / "elsewhere";
  struct Row {
    const char* what;
    std::function<void()> make;
    std::string error_part;
    bool needs_root = false;  // making a folder someone else owns takes the superuser
  };
  const std::vector<Row> rows = {
      {"a file", [&] { std::ofstream(target) << "x"; }, "is not a directory"},
      {"a symbolic link to a private folder",
       [&] {
         fs::create_directory(elsewhere);
         // The link's destination has the right owner and mode, which leaves the link itself as
         // the one reason to refuse.
         fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(elsewhere, target);
       },
       "is a symbolic link"},
      {"mode 0755",
       [&] {
         // The mode is set after creation because the umask would change the bits given to mkdir.
         fs::create_directory(target);
         ::chmod(target.c_str(), 0755);
       },
       "has mode 0755, not 0700"},
      {"owned by someone else",
       [&] {
         fs::create_directory(target);
         ::chmod(target.c_str(), 0700);
         ASSERT_EQ(::chown(target.c_str(), 4321, 4321), 0);
       },
       "is owned by uid 4321", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Changing the owner needs root, so for other users this row is skipped with a message and the
    // remaining rows still run.
    if (r.needs_root && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] the row \"" << r.what << "\" needs root (chown to another user)\n";
      continue;
    }
    // When the target is a link, remove_all deletes the link and not what it points to, so the
    // destination is removed separately.
    fs::remove_all(target);
    fs::remove_all(elsewhere);
    r.make();
    auto dir = private_temp_dir();
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().text().find(target.string()), std::string::npos) << dir.error().text();
    EXPECT_NE(dir.error().text().find(r.error_part), std::string::npos) << dir.error().text();
    // Nothing was changed or removed.
    EXPECT_TRUE(fs::exists(fs::symlink_status(target)));
  }
}

// The parent is a regular file, so creating the folder fails with ENOTDIR. The whole text is
// compared: the step, the full path and the system's reason.
TEST_F(KnownFolders, PrivateTempUnderAFileIsAClearError) {
  std::ofstream(root_ / "not-a-dir") << "x";
  env_.set("XDG_RUNTIME_DIR", (root_ / "not-a-dir").string());
  auto dir = private_temp_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(),
            "create private temporary folder " + (root_ / "not-a-dir" / "vantor-tovik").string() + ": Not a directory");
}

// The cache folder: where the XDG variable or the home folder says, made private with what is missing above it; a
// folder an earlier version left open to others is narrowed; a link, a file or another user's folder is refused.
TEST_F(KnownFolders, PrivateCacheIsOursAlone) {
  const fs::path cache = root_ / "cache";
  const fs::path target = cache / "vantor-tovik";
  // Keeps the fallback .cache folder inside the scratch tree instead of the real home. This home
  // does not exist yet, so the first pass has to create it too, and the second pass must accept
  // the result.
  env_.set("HOME", (root_ / "home").string());
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    env_.set("XDG_CACHE_HOME", xdg);
    auto dir = private_cache_dir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, root_ / "home" / ".cache" / "vantor-tovik");
  }
  env_.set("XDG_CACHE_HOME", cache.string());
  struct Row {
    const char* what;
    std::function<void()> make;
    std::string error_part;   // empty: accepted, mode 0700, what was in it kept
    bool needs_root = false;  // making a folder someone else owns takes the superuser
  };
  const std::vector<Row> rows = {
      {"missing, with its parent", [] {}, ""},
      {"left open by an earlier version",
       [&] {
         fs::create_directories(target / "media-drag");
         std::ofstream(target / "kept") << "x";
         ::chmod(target.c_str(), 0755);
       },
       ""},
      {"a file", [&] { std::ofstream(target) << "x"; }, "create private cache folder " + target.string()},
      {"a symbolic link",
       [&] {
         fs::create_directories(root_ / "elsewhere");
         ::chmod((root_ / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(root_ / "elsewhere", target);
       },
       "is a symbolic link"},
      {"owned by someone else",
       [&] {
         fs::create_directory(target);
         ::chmod(target.c_str(), 0700);
         ASSERT_EQ(::chown(target.c_str(), 4321, 4321), 0);
       },
       "is owned by uid 4321", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.needs_root && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] the row \"" << r.what << "\" needs root (chown to another user)\n";
      continue;
    }
    fs::remove_all(cache);
    fs::remove_all(root_ / "elsewhere");
    // The rows plant their object directly in this folder, and neither create_directory nor
    // ofstream makes a missing parent.
    fs::create_directories(cache);
    r.make();
    // Noted before the call so that one check serves both accepted rows: "kept" must survive where
    // it was planted and must not appear where it was not.
    const bool had_kept = fs::exists(target / "kept");
    auto dir = private_cache_dir();
    if (!r.error_part.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_NE(dir.error().text().find(r.error_part), std::string::npos) << dir.error().text();
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, target);
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    // For the folder left at 0755 this proves that accepting it also narrowed it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(fs::exists(target / "kept"), had_kept);
  }
}

}  // namespace
}  // namespace tovik::platform
