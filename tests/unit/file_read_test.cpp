// The one whole-file reader: every byte of regular files of any size and of /proc files that give no size, the
// system's error numbers, and the regular-file-only mode that refuses folders and FIFOs without waiting.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_read.h"
#include "support/child_io.h"

namespace tovik::platform {
namespace {

using Fault = FileReadFailure::Fault;

TEST(FileRead, WholeFilesAndFailures) {
  tovik::testing::TempDir dir;
  const auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const auto big_file = write("big.bin", big);
  const auto empty_file = write("empty", "");
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Row {
    std::filesystem::path path;
    bool regular_file_only;
    std::optional<std::string> bytes;  // none: fails
    Fault fault = Fault::Os;
    int os_error = 0;
  };
  const Row rows[] = {
      {big_file, false, big},
      {big_file, true, big},
      {empty_file, true, ""},
      {dir.path() / "missing", false, std::nullopt, Fault::Os, ENOENT},
      {dir.path() / "missing", true, std::nullopt, Fault::Os, ENOENT},
      {dir.path(), false, std::nullopt, Fault::Os, EISDIR},
      {dir.path(), true, std::nullopt, Fault::NotRegularFile},
      {fifo, true, std::nullopt, Fault::NotRegularFile},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.string() + (r.regular_file_only ? " (regular only)" : ""));
    auto got = read_file(r.path, {.regular_file_only = r.regular_file_only});
    ASSERT_EQ(got.has_value(), r.bytes.has_value());
    if (got) {
      EXPECT_TRUE(*got == *r.bytes);
    } else {
      EXPECT_EQ(got.error().fault, r.fault);
      EXPECT_EQ(got.error().os_error, r.os_error);
    }
    if (r.regular_file_only) continue;
    // The errno form gives the same bytes and the same error number.
    auto whole = read_whole_file(r.path);
    ASSERT_EQ(whole.has_value(), r.bytes.has_value());
    if (whole) EXPECT_TRUE(*whole == *r.bytes);
    else EXPECT_EQ(whole.error(), r.os_error);
  }
}

TEST(FileRead, ProcFilesThatGiveNoSizeAreReadToTheEnd) {
  auto stat = read_whole_file("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->find(')'), std::string::npos);
  EXPECT_EQ(stat->back(), '\n');
}

}  // namespace
}  // namespace tovik::platform
