#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/atomic_write.h"

namespace tovik::core {
namespace {

namespace fs = std::filesystem;

AtomicWriteOptions temp(std::string name, bool secret = false, std::function<void()> before_rename = {}) {
  AtomicWriteOptions o;
  o.temp_name = std::move(name);
  o.secret = secret;
  o.before_rename = std::move(before_rename);
  return o;
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("atomic-write-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  const auto target = dir_ / "auth.json";
  put(target, "old content that is longer than the new one");
  ASSERT_TRUE(atomic_write(target, "new", temp("auth.json.tmp")));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(dir_ / "auth.json.tmp"));

  // Bytes go through unchanged, NULs included; a missing target is created.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(atomic_write(dir_ / "fresh.bin", binary, temp(".fresh.bin.tmp")));
  EXPECT_EQ(slurp(dir_ / "fresh.bin"), binary);
}

TEST_F(AtomicWrite, SecretFilesAreOwnerOnly) {
  const auto target = dir_ / ".env";
  // A temporary file left behind with a wide mode does not widen the secret file.
  put(dir_ / "env.tmp", "stale");
  ::chmod((dir_ / "env.tmp").c_str(), 0644);
  ASSERT_TRUE(atomic_write(target, "API_SERVER_KEY=abc\n", temp("env.tmp", true)));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(slurp(target), "API_SERVER_KEY=abc\n");
}

TEST_F(AtomicWrite, CrashBeforeRenameLeavesOldFileWhole) {
  const auto target = dir_ / "registry.json";
  const std::string old_text = "{\"old\":true}";
  const std::string new_text(1 << 20, 'n');
  put(target, old_text);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process dies between the complete temporary file and the rename.
    auto r = atomic_write(target, new_text, temp("registry.json.tmp", false, [] { ::_exit(7); }));
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);

  EXPECT_EQ(slurp(target), old_text);
  EXPECT_EQ(slurp(dir_ / "registry.json.tmp"), new_text);  // complete, synced, never renamed

  // The next write reuses the leftover temporary file.
  ASSERT_TRUE(atomic_write(target, "{}", temp("registry.json.tmp")));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_FALSE(fs::exists(dir_ / "registry.json.tmp"));
}

TEST_F(AtomicWrite, FailuresLeaveTargetUntouchedAndRemoveTemporary) {
  using Stage = AtomicWriteError::Stage;
  put(dir_ / "file", "i am a file");
  fs::create_directories(dir_ / "dir-target" / "inside");
  fs::create_symlink("/dev/full", dir_ / "full.tmp");  // every write into it fails with "No space left on device"
  put(dir_ / "kept.json", "kept");

  struct Row {
    fs::path target;
    std::string temp_name;
    Stage stage;
    std::string text;  // the error's text, with dir_ as "@"
    fs::path untouched;
    std::string untouched_content;
  };
  const std::string d = dir_.string();
  const Row rows[] = {
      {dir_ / "file" / "auth.json", "auth.json.tmp", Stage::CreateTemp,
       "write temp file @/file/auth.json.tmp: Not a directory", dir_ / "file", "i am a file"},
      {dir_ / "missing" / "auth.json",
       "auth.json.tmp",
       Stage::CreateTemp,
       "write temp file @/missing/auth.json.tmp: No such file or directory",
       {},
       {}},
      {dir_ / "kept.json", "full.tmp", Stage::WriteTemp, "write temp file @/full.tmp: No space left on device",
       dir_ / "kept.json", "kept"},
      {dir_ / "dir-target",
       "dir-target.tmp",
       Stage::Rename,
       "rename @/dir-target.tmp -> @/dir-target: Is a directory",
       {},
       {}},
      {dir_ / "kept.json", "a/b", Stage::CreateTemp, "write temp file @/a/b: invalid temporary file name \"a/b\"",
       dir_ / "kept.json", "kept"},
      {dir_ / "kept.json", "kept.json", Stage::CreateTemp,
       "write temp file @/kept.json: invalid temporary file name \"kept.json\"", dir_ / "kept.json", "kept"},
      {dir_ / "kept.json", "", Stage::CreateTemp, "write temp file @/: invalid temporary file name \"\"",
       dir_ / "kept.json", "kept"},
  };
  for (const auto& r : rows) {
    auto result = atomic_write(r.target, "new bytes", temp(r.temp_name));
    ASSERT_FALSE(result) << r.target;
    EXPECT_EQ(result.error().stage, r.stage) << r.target;
    std::string text = result.error().to_error().text();
    for (auto at = text.find(d); at != std::string::npos; at = text.find(d)) text.replace(at, d.size(), "@");
    EXPECT_EQ(text, r.text);
    if (!r.untouched.empty()) {
      EXPECT_EQ(slurp(r.untouched), r.untouched_content) << r.target;
    }
  }
  // No temporary file stays behind after a failed write or rename.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "full.tmp")));
  EXPECT_FALSE(fs::exists(dir_ / "dir-target.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "dir-target" / "inside"));
}

}  // namespace
}  // namespace tovik::core
