// The streamed file copy, by the kernel and through its buffer alone: every byte, the holes kept as holes, files
// that give no size, and which side a failure is on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_copy.h"
#include "platform/unique_fd.h"
#include "support/child_io.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

// Holes read as zero bytes, so two files compare equal here whether their zeros are stored or not;
// allocated() tells those apart.
std::string contents(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

// st_blocks counts units of 512 bytes whatever the file system's block size is. Holes take none,
// so a sparse file gives far less than its length.
std::uint64_t allocated(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

struct Mode {
  const char* name;
  FileCopyOptions options;
};
// The first mode takes the default options. The second turns the kernel's copy off and uses a
// 7-byte buffer, so that even short pieces need several rounds and the chunks do not line up with
// blocks.
const Mode kModes[] = {
    {"kernel", {}},
    {"buffer", {.kernel_copy = false, .buffer_size = 7}},
};

TEST(FileCopy, EveryByteAndEveryHoleInBothModes) {
  tovik::testing::TempDir dir;
  // 64 MiB with data at the start, two pieces in the middle (one across a block edge) and a hole at the end.
  constexpr std::uint64_t kSize = std::uint64_t{64} << 20;
  // The second piece has 19 bytes and starts 3 before the 16 MiB mark: 3 bytes fall in one block
  // and 16 in the next.
  const std::vector<std::pair<std::uint64_t, std::string>> pieces = {
      {0, "start"}, {(16 << 20) - 3, "across a block edge"}, {40 << 20, std::string(10000, 'x')}};
  const fs::path source = dir.path() / "sparse";
  {
    UniqueFd fd(::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // The length is set first, so whatever the writes below do not touch stays a hole, up to the
    // end of the file.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kSize)), 0);
    for (const auto& [offset, bytes] : pieces)
      ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                static_cast<ssize_t>(bytes.size()));
  }
  // The pieces come to 10,024 bytes. Where the file system stores the holes anyway, the same check
  // on the copy would say nothing, so the test stops here.
  ASSERT_LT(allocated(source), 1u << 20) << "this file system keeps no holes";
  const std::string expected = contents(source);

  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const fs::path target = dir.path() / (std::string("copy-") + mode.name);
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto copied = copy_file_contents(from.get(), to.get(), mode.options);
    ASSERT_TRUE(copied.has_value()) << copied.error().os_error;
    // The count is the whole length, holes included, not just the bytes that were moved.
    EXPECT_EQ(*copied, kSize);
    EXPECT_LT(allocated(target), 1u << 20);
    // A bare comparison, so that a failure does not print 64 MiB twice.
    EXPECT_TRUE(contents(target) == expected);
  }
}

// Files under /proc report a size of 0, so a copy that went by the size would end up empty.
TEST(FileCopy, FileThatGivesNoSizeIsReadToItsEnd) {
  tovik::testing::TempDir dir;
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const fs::path target = dir.path() / (std::string("status-") + mode.name);
    UniqueFd from(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto copied = copy_file_contents(from.get(), to.get(), mode.options);
    ASSERT_TRUE(copied.has_value()) << copied.error().os_error;
    const std::string copy = contents(target);
    // The status text can change between two reads, so the count is checked against the copy and
    // not against a second reading.
    EXPECT_EQ(*copied, copy.size());
    EXPECT_TRUE(copy.starts_with("Name:")) << copy;
  }
}

TEST(FileCopy, FailureNamesTheSideThatFailed) {
  tovik::testing::TempDir dir;
  const fs::path file = dir.path() / "file";
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(fd.get(), "content", 7), 7);
  }
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    // A source open for writing only cannot be read; a target open for reading only cannot be written.
    UniqueFd write_only(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    UniqueFd read_only(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Both descriptors are unfit here, and the failure must be put down to the source.
    auto unread = copy_file_contents(write_only.get(), read_only.get(), mode.options);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().side, FileCopyFailure::Side::Read);
    EXPECT_EQ(unread.error().os_error, EBADF);

    // O_CREAT makes the file although the descriptor is only good for reading. The source now has
    // content, so the copy gets as far as a write.
    UniqueFd target(::open((dir.path() / "target").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    auto unwritten = copy_file_contents(read_only.get(), target.get(), mode.options);
    ASSERT_FALSE(unwritten.has_value());
    EXPECT_EQ(unwritten.error().side, FileCopyFailure::Side::Write);
    EXPECT_EQ(unwritten.error().os_error, EBADF);
  }
}

}  // namespace
}  // namespace tovik::platform
