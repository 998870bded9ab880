#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/file_drop.h"

namespace tovik::shell {
namespace {

TEST(FileDrop, LocalPathsOfAUriList) {
  struct Row {
    std::string list;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"file:///home/u/a.png\r\n", {"/home/u/a.png"}},
      {"file:///home/u/My%20Report.PDF\r\nfile://localhost/tmp/x\r\n", {"/home/u/My Report.PDF", "/tmp/x"}},
      {"# a comment\r\nFILE:///tmp/caps\r\n\r\n", {"/tmp/caps"}},
      {"file:///tmp/%C3%A9t%C3%A9", {"/tmp/\xc3\xa9t\xc3\xa9"}},
      // Not files of this machine, or not whole: left out.
      {"http://example.com/a.png\r\nfile://server/share/a\r\nfile:relative\r\n", {}},
      {"file:///tmp/a%00b\r\nfile:///tmp/bad%2\r\nfile:///tmp/bad%zz\r\nfile:///tmp/q?x=1\r\n", {}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(local_paths_from_uri_list(row.list), row.want) << row.list;
}

// A file manager's own list: "copy" or "cut", then the addresses, one a line, read as a URI list is.
TEST(FileDrop, LocalPathsOfTheDesktopsCopiedFiles) {
  struct Row {
    std::string list;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"copy\nfile:///home/u/a%20cat.png\nfile:///home/u/notes.txt", {"/home/u/a cat.png", "/home/u/notes.txt"}},
      {"cut\r\nfile:///tmp/x\r\n", {"/tmp/x"}},
      {"copy\nsftp://host/a.png\nfile://server/b.png\nfile:///tmp/c%00d", {}},
      // Not the desktop's list: no action first, another action, or the action alone.
      {"file:///tmp/a.png\nfile:///tmp/b.png", {}},
      {"move\nfile:///tmp/a.png", {}},
      {"copy", {}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(local_paths_from_copied_files(row.list), row.want) << row.list;
}

}  // namespace
}  // namespace tovik::shell
