/*
 * Runs atomic_write against a real folder and checks what is left on disk after success, failure,
 * a crash and contention. Each test works in its own dir_, and most of them end by comparing
 * names() with the exact entries expected, so a stray temporary shows up as an extra name. The
 * hook given to options() is the way into the middle of a write: it hands a test the temporary's
 * path, or ends the process there. Several tests depend on the temporary's name, which is a dot,
 * the target's name, the process id and a number.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_write.h"

namespace tovik::core {
namespace {

namespace fs = std::filesystem;

// Called with no arguments it gives a plain write with an empty hook.
AtomicWriteOptions options(bool secret = false, std::function<void(const fs::path&)> before_rename = {}) {
  AtomicWriteOptions o;
  o.secret = secret;
  o.before_rename = std::move(before_rename);
  return o;
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("atomic-write-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder of this name, and its files would
    // upset the exact listings from names().
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as "", so a missing target fails a content check instead of
  // throwing.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The stream is a temporary object: it is flushed and closed at the end of the statement, so the
  // file is complete for the next line.
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type. If stat fails,
    // the zeroed struct gives 0, which matches no expected mode.
    return st.st_mode & 07777;
  }

  // The names in dir_, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; without the sort the comparisons with fixed lists would
    // depend on the file system.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  const auto target = dir_ / "auth.json";
  // The old text is the longer one so that writing over it in place without truncating would leave
  // a visible tail.
  put(target, "old content that is longer than the new one");
  fs::path temp;
  ASSERT_TRUE(atomic_write(target, "new", options(false, [&](const fs::path& t) { temp = t; })));
  EXPECT_EQ(slurp(target), "new");
  // The temporary has to share the target's folder, because a rename replaces a file atomically
  // only within one file system.
  EXPECT_EQ(temp.parent_path(), dir_);
  EXPECT_TRUE(std::regex_match(temp.filename().string(),
                               std::regex("\\.auth\\.json\\." + std::to_string(::getpid()) + "-[0-9]+\\.tmp")))
      << temp;
  EXPECT_EQ(names(), std::vector<std::string>{"auth.json"});

  // Bytes go through unchanged, NULs included; a missing target is created.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(atomic_write(dir_ / "fresh.bin", binary, options()));
  EXPECT_EQ(slurp(dir_ / "fresh.bin"), binary);
}

TEST_F(AtomicWrite, SecretFilesAreOwnerOnly) {
  const auto target = dir_ / ".env";
  // The target starts out readable by everyone, so a write that carried over the old file's mode
  // would fail the 0600 check.
  put(target, "OLD=1\n");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_write(target, "API_SERVER_KEY=abc\n", options(true)));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(slurp(target), "API_SERVER_KEY=abc\n");
}

TEST_F(AtomicWrite, CrashBeforeRenameLeavesOldFileWhole) {
  const auto target = dir_ / "registry.json";
  const std::string old_text = "{\"old\":true}";
  // 1 << 20 is 1,048,576 bytes, so a temporary that was only partly written at the hook would
  // differ from this text.
  const std::string new_text(1 << 20, 'n');
  put(target, old_text);

  // The child leaves through _exit on both paths. Returning from the test body instead would run
  // TearDown in the child and delete the folder the parent is about to inspect.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process dies between the complete temporary file and the rename.
    auto r = atomic_write(target, new_text, options(false, [](const fs::path&) { ::_exit(7); }));
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 7 comes from the hook alone. 0 would mean that the write finished without calling it, 1 that
  // the write failed earlier.
  ASSERT_EQ(WEXITSTATUS(status), 7);

  EXPECT_EQ(slurp(target), old_text);
  auto left = names();
  ASSERT_EQ(left.size(), 2u);
  // '.' sorts before 'r', so the temporary comes first and the target second.
  const std::string leftover = left[0];
  // The number is not known here, so everything after the last '-' is copied from the name itself;
  // the check fixes the target's name and the child's process id.
  EXPECT_EQ(leftover, ".registry.json." + std::to_string(child) + "-" + leftover.substr(leftover.rfind('-') + 1));
  EXPECT_EQ(slurp(dir_ / leftover), new_text);  // complete, synced, never renamed

  // The next write goes through a temporary of its own, the leftover untouched.
  ASSERT_TRUE(atomic_write(target, "{}", options()));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(names(), (std::vector<std::string>{leftover, "registry.json"}));
}

// A file in the temporary's place, or a link planted there, is never written through: its name is passed by.
TEST_F(AtomicWrite, ATakenTemporaryNameIsPassedBy) {
  const auto target = dir_ / "kept.json";
  fs::path first;
  // The first write is there to learn which number this process has reached.
  ASSERT_TRUE(atomic_write(target, "one", options(false, [&](const fs::path& t) { first = t; })));
  // The next numbers of this process, taken by a link to a file outside and by a file.
  const std::string stem = ".kept.json." + std::to_string(::getpid()) + "-";
  // Past the stem a name such as ".kept.json.77-5.tmp" leaves "5.tmp", and stoul stops at the dot
  // and gives 5.
  const unsigned long n = std::stoul(first.filename().string().substr(stem.size()));
  put(dir_ / "outside", "outside");
  for (unsigned long k = n + 1; k <= n + 8; ++k) {
    const fs::path taken = dir_ / (stem + std::to_string(k) + ".tmp");
    if (k % 2) fs::create_symlink(dir_ / "outside", taken);
    else put(taken, "taken");
  }
  ASSERT_TRUE(atomic_write(target, "two", options()));
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(slurp(dir_ / "outside"), "outside");
  for (unsigned long k = n + 2; k <= n + 8; k += 2)
    EXPECT_EQ(slurp(dir_ / (stem + std::to_string(k) + ".tmp")), "taken");
}

// Writers of one file at once: every write succeeds, and a reader sees one whole version or another, never an
// empty or partial file.
TEST_F(AtomicWrite, WritesAtOnceTakeTurnsAndReadersSeeWholeFiles) {
  const auto target = dir_ / "shared.json";
  constexpr int kWriters = 8;
  constexpr int kWritesEach = 40;
  // Writer w's n-th version: 4096 + n bytes, each the writer's letter.
  auto version = [](int w, int n) { return std::string(4096 + n, static_cast<char>('a' + w)); };
  // The file exists before the first read, so the reader has no excuse for an empty text.
  put(target, version(0, 0));
  std::atomic<int> writing{kWriters};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop goes on changing it; the rest is borrowed and outlives the
    // threads, which are joined below.
    writers.emplace_back([&, w] {
      for (int n = 0; n < kWritesEach; ++n)
        if (!atomic_write(target, version(w, n), options())) ++failed;
      --writing;
    });
  }
  int bad = 0;
  while (writing > 0) {
    const std::string text = slurp(target);
    // Sizes run from 4096 to 4096 + 39 = 4135 and letters from 'a' to 'h'. The size test is needed
    // as well as all_of, which holds for an empty text. One foreign byte means that two versions
    // were mixed.
    const bool whole = text.size() >= 4096 && text.size() < 4096 + kWritesEach && text[0] >= 'a' &&
                       text[0] < 'a' + kWriters &&
                       std::all_of(text.begin(), text.end(), [&](char c) { return c == text[0]; });
    if (!whole) ++bad;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(names(), std::vector<std::string>{"shared.json"});
}

TEST_F(AtomicWrite, FailuresLeaveTargetUntouchedAndRemoveTemporary) {
  using Stage = AtomicWriteError::Stage;
  put(dir_ / "file", "i am a file");
  fs::create_directories(dir_ / "dir-target" / "inside");

  struct Row {
    fs::path target;
    Stage stage;
    std::string text;  // the error's text, with dir_ as "@" and the temporary's number as "N"
  };
  const std::string d = dir_.string();
  const std::string pid = std::to_string(::getpid());
  // The first two rows fail when the temporary is opened. For the folder target the temporary is
  // written first and the rename fails, so that row shows the clean-up. ".." is refused as a name,
  // before there is a temporary to report.
  const Row rows[] = {
      {dir_ / "file" / "auth.json", Stage::CreateTemp,
       "write temp file @/file/.auth.json." + pid + "-N.tmp: Not a directory"},
      {dir_ / "missing" / "auth.json", Stage::CreateTemp,
       "write temp file @/missing/.auth.json." + pid + "-N.tmp: No such file or directory"},
      {dir_ / "dir-target", Stage::Rename, "rename @/.dir-target." + pid + "-N.tmp -> @/dir-target: Is a directory"},
      {dir_ / "..", Stage::CreateTemp, "write temp file @: invalid file name \"..\""},
  };
  for (const auto& r : rows) {
    auto result = atomic_write(r.target, "new bytes", options());
    ASSERT_FALSE(result) << r.target;
    EXPECT_EQ(result.error().stage, r.stage) << r.target;
    std::string text = result.error().to_error().text();
    // Each pass removes one occurrence of the folder, and "@" cannot bring it back, so the loop
    // ends. The rename row needs two passes, one for each path.
    for (auto at = text.find(d); at != std::string::npos; at = text.find(d)) text.replace(at, d.size(), "@");
    text = std::regex_replace(text, std::regex("-[0-9]+\\.tmp"), "-N.tmp");
    EXPECT_EQ(text, r.text);
  }
  // No temporary file stays behind after a failed write or rename.
  EXPECT_EQ(names(), (std::vector<std::string>{"dir-target", "file"}));
  EXPECT_EQ(slurp(dir_ / "file"), "i am a file");
  EXPECT_TRUE(fs::is_directory(dir_ / "dir-target" / "inside"));
}

}  // namespace
}  // namespace tovik::core
