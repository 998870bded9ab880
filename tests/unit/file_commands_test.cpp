/*
 * Tests the commands that classify dropped paths, read a file as a data URL and write an export,
 * against real files on disk. The fixture gives each test its own folder under the system's
 * temporary directory; a test puts files, links, FIFOs and folders there, makes the call, then
 * compares the answer and, for writes, what is left in the folder. Most tests call the C++
 * functions directly, while the last sends the same commands by name through a headless shell,
 * which must hold the runtime and the dispatcher before the first call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "desktop/files.h"
#include "platform/process.h"
#include "shell/headless/headless_shell.h"
#include "support/page_call.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A file that cannot be opened comes back as an empty string without any failure here, so only a
// comparison with non-empty content notices that a file is gone.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the file or cuts an existing one to nothing first. The stream closes on return, so the
// bytes can be read back by the next statement.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted, since a directory is listed in no fixed order. Hidden names are listed too, so a
// temporary file left behind shows up as an extra entry in the exact comparisons below.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again: remains of a run that was cut short would upset the exact
    // folder listings.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string at(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(FileCommands, DroppedPathKinds) {
  write_file(at("Report.PDF"), std::string(1234, 'r'));
  write_file(at("notes"), "n");
  fs::create_directory(at("folder"));
  fs::create_symlink(at("Report.PDF"), at("link.pdf"));
  // Nothing is ever created at "gone", so this link exists while its target does not.
  fs::create_symlink(at("gone"), at("dangling"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

  struct Row {
    std::string path;
    DroppedPathEntry want;
  };
  // The path is given back exactly as it was passed, the trailing slash of "folder/" included,
  // while the name is taken without it. "Report.PDF" shows that the extension is matched whatever
  // its case, and "notes" that a file without one gets the general binary type. Only the rows of
  // kind "file" have a type and a size; "/" exists but has no last component, so it has no name.
  const Row rows[] = {
      {at("Report.PDF"), {at("Report.PDF"), "file", "Report.PDF", "application/pdf", 1234}},
      {at("notes"), {at("notes"), "file", "notes", "application/octet-stream", 1}},
      {at("folder"), {at("folder"), "directory", "folder", std::nullopt, std::nullopt}},
      {at("folder") + "/", {at("folder") + "/", "directory", "folder", std::nullopt, std::nullopt}},
      // A link counts as what it points to, with the target's size.
      {at("link.pdf"), {at("link.pdf"), "file", "link.pdf", "application/pdf", 1234}},
      {at("dangling"), {at("dangling"), "missing", std::nullopt, std::nullopt, std::nullopt}},
      // Staging a FIFO as a file would block its reader: it is "other", never "file".
      {at("pipe"), {at("pipe"), "other", "pipe", std::nullopt, std::nullopt}},
      {"/dev/null", {"/dev/null", "other", "null", std::nullopt, std::nullopt}},
      {at("missing.txt"), {at("missing.txt"), "missing", std::nullopt, std::nullopt, std::nullopt}},
      {"/", {"/", "directory", std::nullopt, std::nullopt, std::nullopt}},
  };
  std::vector<std::string> paths;
  for (const auto& row : rows) paths.push_back(row.path);
  // One call takes all the paths, so the loop below also checks that the answers keep the order of
  // the input and that a missing path takes up its place.
  const auto got = inspect_dropped_paths(paths);
  ASSERT_EQ(got.size(), std::size(rows));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], rows[i].want) << rows[i].path;
  EXPECT_TRUE(inspect_dropped_paths({}).empty());
}

TEST_F(FileCommands, ReadsTakeRegularFilesOnly) {
  write_file(at("empty.txt"), "");
  write_file(at("hello.txt"), "hello");
  fs::create_directory(at("dir"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_symlink(at("hello.txt"), at("link"));

  struct Row {
    std::string path;
    std::string mime;
    std::string want;  // the answer, or the failure text
    bool ok;
  };
  // "hello" is 5 bytes, which makes 8 base64 characters with one "=" of padding. An empty type
  // leaves its place in the URL empty instead of being guessed from the name. A folder keeps its
  // own error number, while a FIFO and a device share EINVAL; "/dev/zero" has no end, so a reader
  // that went by read() alone would not come back.
  const Row rows[] = {
      {at("hello.txt"), "text/plain", "data:text/plain;base64,aGVsbG8=", true},
      {at("link"), "", "data:;base64,aGVsbG8=", true},
      {at("empty.txt"), "text/plain", "data:text/plain;base64,", true},
      {at("missing"), "text/plain", "read file: " + platform::os_error_text(ENOENT), false},
      {at("dir"), "text/plain", "read file: " + platform::os_error_text(EISDIR), false},
      // Answered at once: no writer ever comes to this FIFO.
      {at("pipe"), "text/plain", "read file: " + platform::os_error_text(EINVAL), false},
      {"/dev/zero", "text/plain", "read file: " + platform::os_error_text(EINVAL), false},
  };
  for (const auto& row : rows) {
    auto got = read_file_as_data_url(row.path, row.mime);
    if (row.ok) {
      // ASSERT rather than EXPECT: the next line dereferences the result, which must hold a value
      // by then.
      ASSERT_TRUE(got.has_value()) << row.path << ": " << got.error().text();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.has_value()) << row.path;
      EXPECT_EQ(got.error().text(), row.want);
    }
  }
}

TEST_F(FileCommands, ExportReplacesTheFileWhole) {
  // Over a longer file: exactly the content afterwards, the mode kept, no temporary left.
  write_file(at("chat.md"), std::string(4096, 'x'));
  ::chmod(at("chat.md").c_str(), 0640);
  // The mixed line ends must come through untouched. The 14 new bytes replace 4096, so a write in
  // place without a cut would leave a tail of "x".
  ASSERT_TRUE(write_export_file(at("chat.md"), "# Chat\n\r\nshort").has_value());
  EXPECT_EQ(read_all(at("chat.md")), "# Chat\n\r\nshort");
  struct stat st {};
  ASSERT_EQ(::stat(at("chat.md").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Empty content: an empty file.
  ASSERT_TRUE(write_export_file(at("empty.md"), "").has_value());
  EXPECT_TRUE(fs::is_regular_file(at("empty.md")));
  EXPECT_EQ(fs::file_size(at("empty.md")), 0u);

  // Through a link: the link stays a link and its target holds the content.
  fs::create_directory(at("real"));
  write_file(at("real/target.md"), "old");
  fs::create_symlink(at("real/target.md"), at("via-link.md"));
  ASSERT_TRUE(write_export_file(at("via-link.md"), "new").has_value());
  // A rename onto the link's own path would put a regular file in its place and leave "old" in the
  // target.
  EXPECT_TRUE(fs::is_symlink(at("via-link.md")));
  EXPECT_EQ(read_all(at("real/target.md")), "new");
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"chat.md", "empty.md", "real", "via-link.md"}));
  // The target's folder is listed as well, because a temporary file for a linked export could be
  // left there instead of beside the link.
  EXPECT_EQ(names_in(at("real")), (std::vector<std::string>{"target.md"}));
}

TEST_F(FileCommands, NamesUpToTheSystemsLimitAreWritten) {
  std::string cjk;  // 85 characters of 3 bytes
  for (int i = 0; i < 85; ++i) cjk += "\u8a18";
  // Each name is exactly 255 bytes: 251 + 4, 85 * 3 and 253 + 2. A temporary name made by adding a
  // suffix to any of them would be too long for the file system.
  const std::string names[] = {std::string(251, 'n') + ".txt", cjk, std::string(253, 'x') + "\u00e9"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_LE(name.size(), 255u);
    // Both folders are made anew for each name and removed at the end of the round, so that the
    // listings below can demand exactly one entry.
    fs::create_directory(root_ / "export");
    fs::create_directory(root_ / "whole");
    const auto exported = write_export_file((root_ / "export" / name).string(), "exported");
    ASSERT_TRUE(exported.has_value()) << exported.error().text();
    ASSERT_TRUE(write_file_atomically(root_ / "whole" / name, "whole").has_value());
    // Written again over the file that is there now.
    ASSERT_TRUE(write_export_file((root_ / "export" / name).string(), "again").has_value());
    EXPECT_EQ(read_all(root_ / "export" / name), "again");
    EXPECT_EQ(read_all(root_ / "whole" / name), "whole");
    EXPECT_EQ(names_in(root_ / "export"), std::vector<std::string>{name});
    EXPECT_EQ(names_in(root_ / "whole"), std::vector<std::string>{name});
    fs::remove_all(root_ / "export");
    fs::remove_all(root_ / "whole");
  }
}

TEST_F(FileCommands, FailedExportLeavesWhatWasThere) {
  // Into a missing folder: nothing is created.
  auto missing = write_export_file(at("no/such/dir/out.md"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "write file: " + platform::os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(at("no")));

  // A non-empty folder at the target: the rename fails; the folder and its contents stay, no temporary is left.
  fs::create_directory(at("taken"));
  write_file(at("taken/inside.txt"), "keep");
  auto taken = write_export_file(at("taken"), "x");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().text().starts_with("write file: ")) << taken.error().text();
  // Only the two ends of the text are compared; what stands between them is left open.
  EXPECT_TRUE(taken.error().text().ends_with(")")) << taken.error().text();
  EXPECT_EQ(read_all(at("taken/inside.txt")), "keep");
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"taken"}));
  EXPECT_EQ(names_in(at("taken")), (std::vector<std::string>{"inside.txt"}));

  // A folder that cannot be written: the old file is whole.
  if (::geteuid() != 0) {
    // Root is left out because permission bits do not stop it. Mode 0500 lets the folder be listed
    // and entered, but no entry can be created or renamed in it.
    fs::create_directory(at("locked"));
    write_file(at("locked/old.md"), "old content");
    ::chmod(at("locked").c_str(), 0500);
    auto locked = write_export_file(at("locked/old.md"), "new");
    ::chmod(at("locked").c_str(), 0700);
    // The checks wait until the folder has its write permission back: an ASSERT that fails returns
    // at once, and TearDown could not empty a folder still at 0500.
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().text(), "write file: " + platform::os_error_text(EACCES));
    EXPECT_EQ(read_all(at("locked/old.md")), "old content");
    EXPECT_EQ(names_in(at("locked")), (std::vector<std::string>{"old.md"}));
  }
}

// Through the page's dispatcher: the argument keys and the answers' JSON forms.
TEST_F(FileCommands, ThePageCallsThem) {
  auto runtime = std::make_shared<rt::Runtime>();
  shell::HeadlessShell shell;
  shell.add_window("main", true);
  shell.managed().manage(runtime);
  shell.set_dispatcher(app::invoke_handler);
  write_file(at("a.png"), "png");

  auto dropped = tovik::testing::page_call(shell, "inspect_dropped_paths", {{"paths", {at("a.png"), at("nope")}}});
  ASSERT_TRUE(dropped.has_value()) << dropped.error().text();
  // Compared as dumped text of an ordered_json, so the order of the fields counts as well as their
  // values, and absent values must appear as null.
  EXPECT_EQ(dropped->dump(),
            ordered_json::parse(R"([{"path":")" + at("a.png") +
                                R"(","kind":"file","fileName":"a.png","mimeType":"image/png","fileSize":3},)"
                                R"({"path":")" +
                                at("nope") + R"(","kind":"missing","fileName":null,"mimeType":null,"fileSize":null}])")
                .dump());

  auto url =
      tovik::testing::page_call(shell, "read_file_as_data_url", {{"path", at("a.png")}, {"mimeType", "image/png"}});
  ASSERT_TRUE(url.has_value()) << url.error().text();
  EXPECT_EQ(*url, "data:image/png;base64,cG5n");

  auto written = tovik::testing::page_call(shell, "write_export_file", {{"path", at("out.md")}, {"content", "é\n"}});
  ASSERT_TRUE(written.has_value()) << written.error().text();
  // A successful write has nothing to tell the page, so its answer is JSON null.
  EXPECT_TRUE(written->is_null());
  EXPECT_EQ(read_all(at("out.md")), "é\n");
}

}  // namespace
}  // namespace tovik::desktop
