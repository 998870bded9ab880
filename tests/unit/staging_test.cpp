/*
 * Checks how a file, given as base64 text or as a path, is copied into the media/outbound folder
 * and described to the page. Plain tests first cover the pure helpers: base64, data URLs, MIME
 * types, extensions and ids. The StagingCommands fixture then gives each test its own root folder,
 * points XDG_CONFIG_HOME into it and sends commands through a headless shell to
 * app::invoke_handler, and check_staged compares the answered record with the file on disk. Later
 * tests call open_regular_file, stage_bytes and stage_stream directly, with a folder and id of
 * their own, to reach failures and sizes that are awkward through the page.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "core/base64.h"
#include "core/uuid.h"
#include "desktop/staging.h"
#include "platform/unique_fd.h"
#include "shell/headless/headless_shell.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

using tovik::testing::ScopedEnv;

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a content
// mismatch wherever the expected content is not empty.
std::string read_whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The length comes from the view, so content with zero bytes is
// written whole.
void write_whole_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The first bytes of a PNG file: enough for a preview, which never decodes the image.
const std::string kPngBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// ---------------------------------------------------------------------------------------------------------------
// Base64 and data URLs.

TEST(Base64, DecodesStandardPaddedTextAndRoundTripsEveryLength) {
  // The rows end in no, one and two padding signs. The last one reaches both symbols beyond
  // letters and digits: the bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which are
  // written +/+/.
  const std::pair<const char*, std::string> rows[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : rows) {
    auto r = core::base64_decode(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, bytes) << text;
    EXPECT_EQ(core::base64_encode(bytes), text);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths tried are 0, 37, 74, 111, 148, 185 and 222. Divided by 3 they leave 0, 1, 2, 0, 1,
  // 2, 0, so each padding form comes up more than once.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    // Takes the tail, so each part that is not empty ends in the byte 255 and holds values above
    // 127. For n = 0 the start equals the size, which substr allows, and the part is empty.
    const std::string part = all.substr(all.size() - n);
    EXPECT_EQ(core::base64_decode(core::base64_encode(part)).value(), part) << n;
  }
}

TEST(Base64, RejectsWhatTheEncoderNeverWritesWithThePositionOfTheFault) {
  // The number after "symbol" is the byte's decimal value and the offset counts from 0. The rows
  // also fix which fault wins: "Zm9vY" has only valid symbols, so its length is reported, while "
  // Zm9v" is just as long but is reported for the space at offset 0. In "Zh==" the h stands for
  // 33, binary 100001; one byte uses only its top two bits, and the other four must be zero, as
  // they are in "Zg==".
  const std::pair<const char*, const char*> rows[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},                      // a trailing line break
      {"Zm9vYmFy\r\nZm9v", "Invalid symbol 13, offset 8."},            // a line break inside
      {"Zm9vYmFy\nZm9\n", "Invalid symbol 10, offset 12."},            // a stray last byte is reported first
      {"data:image/png;base64,iVBO", "Invalid symbol 58, offset 4."},  // a data-URL prefix
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm-_", "Invalid symbol 45, offset 2."},  // the URL-safe alphabet
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vYmFyZ", "Invalid input length: 9"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // bits past the last byte
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},  // padding after one symbol
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg=A", "Invalid symbol 61, offset 2."},      // a symbol after the padding
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding before the last group
      {"Zm9v=", "Invalid symbol 61, offset 4."},
  };
  for (const auto& [text, message] : rows) {
    auto r = core::base64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), message) << text;
  }
}

// An empty payload still gives a URL, ending at the comma. The preview of an empty image further
// down relies on this.
TEST(Base64, DataUrlCarriesTheMimeTypeUnchanged) {
  EXPECT_EQ(core::data_url("image/png", "foo"), "data:image/png;base64,Zm9v");
  EXPECT_EQ(core::data_url("Image/HEIC", ""), "data:Image/HEIC;base64,");
}

// ---------------------------------------------------------------------------------------------------------------
// Names and types.

TEST(Staging, MimeTypeByExtensionIgnoresCaseAndFallsBackToOctetStream) {
  // The last path component decides, after a trailing slash or "/." is dropped, so "dir.md/file"
  // has no extension while "docs/notes.md/" has one. Only the text after the last dot counts:
  // "archive.tar.gz" is looked up as gz, which has no type of its own here.
  const std::pair<const char*, const char*> rows[] = {
      {"notes.md", "text/markdown"},
      {"notes.Markdown", "text/markdown"},
      {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.bmp", "image/bmp"},
      {"a.svg", "image/svg+xml"},
      {"a.webp", "image/webp"},
      {"a.pdf", "application/pdf"},
      {"a.txt", "text/plain"},
      {"server.LOG", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.htm", "text/html"},
      {"a.html", "text/html"},
      {"a.xml", "application/xml"},
      {"a.zip", "application/zip"},
      {"a.json", "application/json"},
      {"a.doc", "application/msword"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xls", "application/vnd.ms-excel"},
      {"D:\\Docs\\Budget.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.ppt", "application/vnd.ms-powerpoint"},
      {"/home/u/deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"archive.tar.gz", "application/octet-stream"},
      {"photo.heic", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".md", "application/octet-stream"},  // only a leading dot: no extension
      {"name.", "application/octet-stream"},
      {"dir.md/file", "application/octet-stream"},
      {"docs/notes.md/", "text/markdown"},
      {"docs/notes.md/.", "text/markdown"},
      {"docs/..", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, mime] : rows) EXPECT_EQ(mime_for_extension(path), mime) << path;
}

TEST(Staging, StagedNameTakesTheNamesExtensionThenTheExactMimeType) {
  struct Row {
    const char* file_name;
    const char* mime_type;
    const char* extension;
  };
  // An extension found in the name wins and keeps its case, whatever the type says:
  // "archive.tar.gz" stays .gz beside application/zip. A name ending in a dot counts as having the
  // extension ".", so text/plain adds nothing to "trailing.". The type is used only when the name
  // gives none, and is compared byte for byte: "Image/PNG" and "text/plain " with its trailing
  // space both yield no extension.
  const Row rows[] = {
      {"notes", "text/markdown", ".md"},
      {"Photo.JPG", "image/jpeg", ".JPG"},
      {".env", "text/plain", ".txt"},
      {".env", "application/octet-stream", ""},
      {"C:\\tmp\\report.final.pdf", "application/octet-stream", ".pdf"},
      {"archive.tar.gz", "application/zip", ".gz"},
      {"trailing.", "text/plain", "."},
      {"dir.d/", "text/csv", ".d"},
      {"..", "image/png", ".png"},
      {"shot", "Image/PNG", ""},
      {"shot", "image/heic", ""},
      {"data", "text/csv", ".csv"},
      {"pic", "image/gif", ".gif"},
      {"pic", "image/webp", ".webp"},
      {"pic", "image/svg+xml", ".svg"},
      {"doc", "application/pdf", ".pdf"},
      {"doc", "application/json", ".json"},
      {"doc", "text/plain ", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(staged_extension(r.file_name, r.mime_type), r.extension) << r.file_name << " " << r.mime_type;
}

TEST(Staging, IdsAreFreshVersionFourUuids) {
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth carries the variant bits 10. regex_match must cover the whole string, so braces,
  // capitals or a line break fail.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = core::new_uuid_v4().value();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so one repeated id would leave fewer than 64 entries.
  EXPECT_EQ(seen.size(), 64u);
}

// ---------------------------------------------------------------------------------------------------------------
// The commands, as the page calls them.

class StagingCommands : public ::testing::Test {
 protected:
  // The environment is set before any command is sent, because the staging folder is derived from
  // it. Only config and src are made here; media/outbound is left for the code under test to
  // create.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("staging-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id and test name may have left, since
    // old files would upset the counts.
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "src");
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    shell_.add_window("main", true);
    shell_.managed().manage(runtime_);
    shell_.set_dispatcher(app::invoke_handler);
  }
  void TearDown() override { fs::remove_all(root_); }

  // SetUp does not create this folder, so tests of refused input take its absence as proof that
  // nothing was written.
  fs::path outbound() const { return root_ / "config" / "media" / "outbound"; }
  fs::path src(const std::string& name) const { return root_ / "src" / name; }

  Result<ordered_json> call(const std::string& command, ordered_json args) {
    return tovik::testing::page_call(shell_, command, std::move(args));
  }

  Result<ordered_json> stage_buffer(const std::string& name, const std::string& mime, const std::string& base64) {
    return call("stage_file_buffer", {{"input", {{"fileName", name}, {"mimeType", mime}, {"base64", base64}}}});
  }
  Result<ordered_json> stage_path(const fs::path& path) {
    return call("stage_file_path", {{"input", {{"path", path.string()}}}});
  }

  // Checks the record against the file it names, and answers that file's name in the outbound folder.
  std::string check_staged(const ordered_json& staged, const std::string& content) {
    // ordered_json keeps the order of insertion, so this comparison fixes the order of the fields
    // as well as their names.
    std::vector<std::string> keys;
    for (auto it = staged.begin(); it != staged.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "fileName", "mimeType", "fileSize", "stagedPath", "preview"}));
    const fs::path path = staged["stagedPath"].get<std::string>();
    // The checks here are EXPECT, not ASSERT: a failing ASSERT leaves with a bare return, which
    // does not compile in a function that returns a value.
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_EQ(path.parent_path(), outbound());
    // Only the start of the name is checked here. The caller compares the rest, for instance id +
    // ".md", with the returned name.
    EXPECT_TRUE(path.filename().string().starts_with(staged["id"].get<std::string>())) << path;
    EXPECT_EQ(staged["fileSize"].get<std::uint64_t>(), content.size());
    EXPECT_EQ(read_whole_file(path), content);
    return path.filename().string();
  }

  std::size_t staged_count() const {
    std::error_code ec;
    // directory_iterator throws on a missing folder, and the folder is missing until something has
    // been staged, so that case counts as 0.
    if (!fs::exists(outbound(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(outbound()), fs::directory_iterator()));
  }

  // A file of `size` bytes that holds only `pieces` (offset, bytes); the rest is a hole.
  fs::path sparse(const std::string& name, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& pieces) const {
    const fs::path path = src(name);
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    // Sets the length before anything is written. On a file system with holes this takes up no
    // data blocks, and the parts that pwrite does not touch read as zeros.
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    for (const auto& [offset, bytes] : pieces)
      EXPECT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                static_cast<ssize_t>(bytes.size()));
    return path;
  }

  fs::path root_;
  ScopedEnv env_;
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>();
  // Declared last and so destroyed first, while runtime_ and env_ still exist. TearDown runs
  // earlier still, so the root folder is removed while the shell is alive.
  shell::HeadlessShell shell_;
};

// The bytes of a file at an offset.
std::string bytes_at(const fs::path& path, std::uint64_t offset, std::size_t size) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out(size, '?');
  // pread gives fewer bytes at the end of the file and -1 on failure, also when the open failed.
  // The string is cut to what was read, so a copy that is too short compares as a mismatch and the
  // filler never counts as content.
  const ssize_t n = ::pread(fd.get(), out.data(), size, static_cast<off_t>(offset));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The bytes a file holds on disk.
std::uint64_t allocated(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // st_blocks counts units of 512 bytes, whatever block size the file system uses. Holes are not
  // included, so this can be far below the file's length.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST_F(StagingCommands, BufferIsStagedUnderItsIdWithTheChosenExtension) {
  struct Row {
    const char* file_name;
    const char* mime_type;
    std::string content;
    const char* extension;
    bool preview;
  };
  // The preview follows the type as the page sent it, not the content or the extension:
  // "image/heic" gets one for bytes that are no image, while "Image/PNG" gets none for real PNG
  // bytes because of its capitals. An empty image gets a preview with nothing after the comma.
  const Row rows[] = {
      {"notes", "text/markdown", "# Notes\n", ".md", false},
      {"Photo.JPG", "image/jpeg", "\xff\xd8\xff\xe0 jpeg", ".JPG", true},
      {".env", "text/plain", "KEY=1\n", ".txt", false},
      {".env", "application/octet-stream", "KEY=1\n", "", false},
      {"C:\\tmp\\report.final.pdf", "application/pdf", "%PDF-1.7", ".pdf", false},
      {"shot", "Image/PNG", kPngBytes, "", false},
      {"shot", "image/heic", "heic bytes", "", true},
      {"empty.png", "image/png", "", ".png", true},
  };
  for (const auto& r : rows) {
    auto answer = stage_buffer(r.file_name, r.mime_type, core::base64_encode(r.content));
    ASSERT_TRUE(answer.has_value()) << r.file_name << ": " << answer.error().text();
    const ordered_json& staged = *answer;
    EXPECT_EQ(check_staged(staged, r.content), staged["id"].get<std::string>() + r.extension) << r.file_name;
    // The name comes back as it was sent, even with a Windows folder in front. It lends the staged
    // file its extension and nothing else.
    EXPECT_EQ(staged["fileName"], r.file_name);
    EXPECT_EQ(staged["mimeType"], r.mime_type);
    if (r.preview)
      EXPECT_EQ(staged["preview"], "data:" + std::string(r.mime_type) + ";base64," + core::base64_encode(r.content));
    else EXPECT_TRUE(staged["preview"].is_null()) << r.file_name;
  }
  // Two rows are named .env and two shot, so files stored under the sent name would collide and
  // lower the count. A leftover temporary file would raise it.
  EXPECT_EQ(staged_count(), std::size(rows));
}

TEST_F(StagingCommands, SameContentTwiceGivesTwoCopiesAndLeavesTheFirstAlone) {
  auto first = stage_buffer("a.txt", "text/plain", "Zm9v").value();
  auto second = stage_buffer("a.txt", "text/plain", "Zm9v").value();
  EXPECT_NE(first["id"], second["id"]);
  // Checked after the second call, so a second staging that moved or emptied the first copy would
  // show here.
  check_staged(first, "foo");
  check_staged(second, "foo");
}

TEST_F(StagingCommands, BadBase64IsRefusedAndNothingIsWritten) {
  const std::pair<std::string, std::string> rows[] = {
      {"Zm9v\nYmFy", "decode file: Invalid symbol 10, offset 4."},
      {"data:text/plain;base64,Zm9v", "decode file: Invalid symbol 58, offset 4."},
      {"Zm9vYmFy\n", "decode file: Invalid symbol 10, offset 8."},
      {"Zm9vY", "decode file: Invalid input length: 5"},
      {"Zm8", "decode file: Invalid padding"},
  };
  for (const auto& [base64, error] : rows) {
    auto answer = stage_buffer("a.txt", "text/plain", base64);
    ASSERT_FALSE(answer.has_value()) << base64;
    EXPECT_EQ(answer.error().text(), error);
  }
  // The text is decoded before the folder is created, so a bad buffer does not even leave an empty
  // outbound folder.
  EXPECT_FALSE(fs::exists(outbound()));
}

TEST_F(StagingCommands, MalformedInputNeverReachesTheCommand) {
  // The rows go from the outside in: no input at all, a field left out, a field of the wrong type,
  // and an input that is not an object. Each has its own wording, and the page sees it unchanged.
  const std::pair<ordered_json, std::string> buffer_rows[] = {
      {ordered_json::object(), "command stage_file_buffer missing required key input"},
      {{{"input", {{"fileName", "a"}, {"mimeType", "text/plain"}}}},
       "invalid args `input` for command `stage_file_buffer`: missing field `base64`"},
      {{{"input", {{"fileName", 1}, {"mimeType", "text/plain"}, {"base64", ""}}}},
       "invalid args `input` for command `stage_file_buffer`: invalid type: integer `1`, expected a string"},
      {{{"input", "a.txt"}},
       "invalid args `input` for command `stage_file_buffer`: invalid type: string \"a.txt\", expected struct "
       "StageFileBufferInput"},
  };
  for (const auto& [args, error] : buffer_rows) {
    auto answer = call("stage_file_buffer", args);
    ASSERT_FALSE(answer.has_value()) << args.dump();
    EXPECT_EQ(answer.error().text(), error);
  }
  // The unknown key "file" is not what gets reported; the missing "path" is, and the file it names
  // is never staged.
  auto answer = call("stage_file_path", {{"input", {{"file", "/etc/hostname"}}}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "invalid args `input` for command `stage_file_path`: missing field `path`");
  EXPECT_FALSE(fs::exists(outbound()));
}

TEST_F(StagingCommands, PathIsCopiedWithTheTypeOfItsExtension) {
  struct Row {
    const char* name;
    std::string content;
    const char* mime_type;
    bool preview;
  };
  // Here the page sends no type, so it comes from the extension without regard to case:
  // "Screenshot.PNG" becomes image/png and so gets a preview. A README without an extension, and
  // empty as well, is still staged.
  const Row rows[] = {
      {"notes.txt", "plain text\n", "text/plain", false},
      {"Screenshot.PNG", kPngBytes, "image/png", true},
      {"data.xyz", std::string("\0\1\2 binary", 9), "application/octet-stream", false},
      {"Budget.XLSX", "PK\3\4 sheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false},
      {"README", "", "application/octet-stream", false},
  };
  for (const auto& r : rows) {
    write_whole_file(src(r.name), r.content);
    auto answer = stage_path(src(r.name));
    ASSERT_TRUE(answer.has_value()) << r.name << ": " << answer.error().text();
    const ordered_json& staged = *answer;
    const std::string name = r.name;
    // Enough for the names in this table, none of which starts with a dot. For ".env" it would
    // give ".env", where staged_extension finds no extension at all.
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    EXPECT_EQ(check_staged(staged, r.content), staged["id"].get<std::string>() + extension);
    EXPECT_EQ(staged["fileName"], r.name);
    EXPECT_EQ(staged["mimeType"], r.mime_type);
    if (r.preview)
      EXPECT_EQ(staged["preview"], std::string("data:") + r.mime_type + ";base64," + core::base64_encode(r.content));
    else EXPECT_TRUE(staged["preview"].is_null()) << r.name;
    // The source is only read.
    EXPECT_EQ(read_whole_file(src(r.name)), r.content);
  }
}

TEST_F(StagingCommands, LinkIsFollowedButKeepsItsOwnName) {
  write_whole_file(src("target.md"), "# Target");
  // The two names have different extensions on purpose: text/plain and .txt can only come from the
  // link, and "# Target" only from the file behind it.
  fs::create_symlink(src("target.md"), src("shortcut.txt"));
  auto staged = stage_path(src("shortcut.txt")).value();
  EXPECT_EQ(staged["fileName"], "shortcut.txt");
  EXPECT_EQ(staged["mimeType"], "text/plain");
  EXPECT_EQ(check_staged(staged, "# Target"), staged["id"].get<std::string>() + ".txt");
}

TEST_F(StagingCommands, AnythingButARegularFileIsRefusedWithoutBeingRead) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // Code that opened the path before looking at its type could hang instead of failing.
  ASSERT_EQ(::mkfifo(src("pipe.txt").c_str(), 0600), 0);
  fs::create_symlink(src("pipe.txt"), src("pipe-link.txt"));
  fs::create_directories(src("folder.md"));
  // A link is followed to find the type, but the message names the path that was asked for.
  // notes.txt is never created, so the path below it fails as missing (error 2).
  const std::pair<std::string, std::string> rows[] = {
      {src("pipe.txt").string(), "not a file: " + src("pipe.txt").string()},
      {src("pipe-link.txt").string(), "not a file: " + src("pipe-link.txt").string()},
      {src("folder.md").string(), "not a file: " + src("folder.md").string()},
      {"/dev/null", "not a file: /dev/null"},
      {src("missing.txt").string(), "inspect file path: No such file or directory (os error 2)"},
      {src("notes.txt/inner").string(), "inspect file path: No such file or directory (os error 2)"},
      {"", "inspect file path: No such file or directory (os error 2)"},
  };
  write_whole_file(src("plain"), "x");
  for (const auto& [path, error] : rows) {
    auto answer = call("stage_file_path", {{"input", {{"path", path}}}});
    ASSERT_FALSE(answer.has_value()) << path;
    EXPECT_EQ(answer.error().text(), error);
  }
  // Unlike notes.txt/inner above, the parent exists and is a regular file, so the system answers
  // "Not a directory" (20) instead of "No such file" (2).
  auto below_file = stage_path(src("plain") / "inner");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().text(), "inspect file path: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(outbound()));
}

TEST_F(StagingCommands, FileNameThatIsNotUtf8IsRefused) {
  const fs::path path = root_ / "src" / "bad\xff name.txt";
  write_whole_file(path, "x");
  // Called directly, because JSON text must be UTF-8 and could not carry the byte ff. The error,
  // in contrast, holds the path's raw bytes.
  auto r = stage_file_path({path.string()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "file name is not UTF-8: " + path.string());
  EXPECT_FALSE(fs::exists(outbound()));
}

// ---------------------------------------------------------------------------------------------------------------
// The parts below the commands.

TEST_F(StagingCommands, OpeningAFifoOrAFolderFailsAtOnce) {
  // As if the path had become one of these after it was checked. No writer ever opens the FIFO.
  ASSERT_EQ(::mkfifo(src("pipe").c_str(), 0600), 0);
  fs::create_directories(src("folder"));
  for (const std::string name : {"pipe", "folder"}) {
    // The result of open alone is not enough: a read-only open succeeds on a folder, and on a FIFO
    // it waits unless it is told not to block.
    auto r = open_regular_file(src(name).string());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), "not a file: " + src(name).string());
  }
  auto missing = open_regular_file(src("missing").string());
  ASSERT_FALSE(missing.has_value());
  // The prefix is "read file", not the "inspect file path" of the command, so the message tells
  // which step lost the file.
  EXPECT_EQ(missing.error().text(), "read file: No such file or directory (os error 2)");
}

TEST_F(StagingCommands, CopyGoesOnPastTheSizeTheFileGave) {
  // Files of the proc file system say they are empty.
  auto status = open_regular_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().text();
  auto staged =
      stage_stream({root_ / "config", "55555555-5555-4555-8555-555555555555"}, "status", "text/plain", status->get());
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  // The size in the record must be the number of bytes copied. The size the file system reports is
  // 0 here, and a copy bounded by it would be empty.
  EXPECT_GT(staged->file_size, 0u);
  EXPECT_NE(read_whole_file(staged->staged_path).find("Name:"), std::string::npos);

  std::string big(200000, 'a');
  // Every seventh byte gets a value that cycles through 251 steps, so the content repeats only
  // every 7 * 251 = 1757 bytes. No power of two is a multiple of that, so a block copied twice or
  // to the wrong place shows up.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i % 251);
  write_whole_file(src("big.bin"), big);
  check_staged(stage_path(src("big.bin")).value(), big);
}

TEST_F(StagingCommands, LargeSparseFileIsCopiedWithItsHolesAndWithoutAPreview) {
  // 2 GiB, of which a few bytes at the start, in the middle and near the end are written.
  constexpr std::uint64_t kSize = std::uint64_t{2} << 30;
  // The size, 2147483648, is one more than a signed 32-bit number holds and more than Linux moves
  // in a single read call. The middle piece starts at no page boundary: 12345 is 3 * 4096 + 57.
  const std::vector<std::pair<std::uint64_t, std::string>> pieces = {
      {0, "\x89PNG head"}, {kSize / 2 + 12345, "middle"}, {kSize - 4096 * 3, "near the end"}};
  const fs::path source = sparse("huge.png", kSize, pieces);
  // Stops the test where the source itself takes up its full size, since the same check on the
  // copy would then say nothing about holes.
  ASSERT_LT(allocated(source), 1u << 20) << "this file system keeps no holes";

  auto answer = stage_path(source);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  const ordered_json& staged = *answer;
  EXPECT_EQ(staged["mimeType"], "image/png");
  EXPECT_EQ(staged["fileSize"].get<std::uint64_t>(), kSize);
  // The type is image/png, so only the size can be the reason for the missing preview.
  EXPECT_TRUE(staged["preview"].is_null());
  const fs::path copy = staged["stagedPath"].get<std::string>();
  EXPECT_EQ(fs::file_size(copy), kSize);
  EXPECT_LT(allocated(copy), 1u << 20);
  for (const auto& [offset, bytes] : pieces) EXPECT_EQ(bytes_at(copy, offset, bytes.size()), bytes) << offset;
  EXPECT_EQ(bytes_at(copy, kSize / 4, 8), std::string(8, '\0'));
  // Copying only the written parts is not enough: the length has to be set as well, or the copy
  // would end early and this read would come back short or empty.
  EXPECT_EQ(bytes_at(copy, kSize - 8, 8), std::string(8, '\0'));  // it ends in a hole
}

TEST_F(StagingCommands, PreviewIsMadeUpToItsLimitOnly) {
  const std::string head = "\x89PNG";
  // One byte over the limit costs the file only its preview; it is still staged, at full size.
  auto over = stage_path(sparse("over.png", kPreviewLimit + 1, {{0, head}})).value();
  EXPECT_EQ(over["fileSize"].get<std::uint64_t>(), kPreviewLimit + 1);
  EXPECT_TRUE(over["preview"].is_null());

  // At the limit, below the command (its answer is a 43 MiB text).
  const fs::path at_limit = sparse("limit.png", kPreviewLimit, {{0, head}});
  platform::UniqueFd source(::open(at_limit.c_str(), O_RDONLY | O_CLOEXEC));
  auto staged =
      stage_stream({root_ / "config", "77777777-7777-4777-8777-777777777777"}, "limit.png", "image/png", source.get());
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  ASSERT_TRUE(staged->preview.has_value());
  // Three bytes make one full group of four symbols, here iVBO. The fourth byte of the head shares
  // its group with the zeros after it, so encoding all four would give padding that the real text
  // does not have at that place.
  const std::string start = "data:image/png;base64," + core::base64_encode(head.substr(0, 3));
  EXPECT_EQ(staged->preview->substr(0, start.size()), start);
  // Base64 writes four symbols for every three bytes begun, which is (n + 2) / 3 * 4 in whole
  // numbers: 4 bytes give 6 / 3 * 4 = 8.
  EXPECT_EQ(staged->preview->size(), std::string_view("data:image/png;base64,").size() + (kPreviewLimit + 2) / 3 * 4);
}

TEST_F(StagingCommands, CopyThatCannotReadItsSourceLeavesNoFile) {
  write_whole_file(src("a.txt"), "content");
  // Open for writing only: every read of it fails.
  platform::UniqueFd write_only(::open(src("a.txt").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(write_only);
  auto staged =
      stage_stream({root_ / "config", "66666666-6666-4666-8666-666666666666"}, "a.txt", "text/plain", write_only.get());
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().text(), "read file: Bad file descriptor (os error 9)");
  // The outbound folder may exist by now, so the files in it are counted instead of asking whether
  // it is there.
  EXPECT_EQ(staged_count(), 0u);
}

TEST_F(StagingCommands, FolderFailuresAreNamedAndLeaveNoFile) {
  // Without a base folder nothing can be written anywhere, so this has to fail before any folder
  // is made.
  auto unknown = stage_bytes({std::nullopt, "11111111-1111-4111-8111-111111111111"}, "a.txt", "text/plain", "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "resolve app data dir: unknown path");

  // "media" is a file where the folder should be.
  const fs::path blocked = root_ / "blocked";
  fs::create_directories(blocked);
  write_whole_file(blocked / "media", "not a folder");
  auto no_dir = stage_bytes({blocked, "22222222-2222-4222-8222-222222222222"}, "a.txt", "text/plain", "x");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().text(), "create media dir: Not a directory (os error 20)");

  // A folder holds the staged file's name: the write fails and the folder stays as it was.
  const std::string id = "33333333-3333-4333-8333-333333333333";
  // The id is chosen by the test, so the name of the copy is known beforehand and can be taken.
  // The folder inside shows that tidying up after the failed write removes nothing that was there
  // before.
  fs::create_directories(outbound() / (id + ".txt") / "kept");
  auto no_file = stage_bytes({root_ / "config", id}, "a.txt", "text/plain", "x");
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error().text(), "write staged file: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(outbound() / (id + ".txt") / "kept"));
}

// The permission bits of a path (links not followed).
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Drops the file type bits but keeps setuid, setgid and sticky beside the nine permission bits,
  // so a stray one of those fails the comparison too.
  return st.st_mode & 07777;
}

TEST_F(StagingCommands, StagedCopiesAreTheUsersAlone) {
  // A roaming data folder made by us, with everything below it; then an outbound folder an earlier version left
  // open beside an open "media" folder that may hold other things.
  const fs::path fresh = root_ / "fresh" / "config";
  const fs::path earlier = root_ / "earlier";
  fs::create_directories(earlier / "media" / "outbound");
  // create_directories is subject to the umask, so both modes are set outright to make the
  // starting point the same everywhere.
  fs::permissions(earlier / "media", fs::perms(0755));
  fs::permissions(earlier / "media" / "outbound", fs::perms(0755));
  struct Case {
    fs::path roaming;
    std::map<fs::path, mode_t> folders;
  };
  // Every folder that staging has to create gets 0700, including "fresh" above the base folder. Of
  // those that exist, only outbound is tightened; "media" keeps its 0755.
  const Case cases[] = {
      {fresh, {{root_ / "fresh", 0700}, {fresh, 0700}, {fresh / "media", 0700}, {fresh / "media" / "outbound", 0700}}},
      {earlier, {{earlier / "media", 0755}, {earlier / "media" / "outbound", 0700}}},
  };
  write_whole_file(src("a.txt"), "from a path");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roaming);
    // Both ways of writing a copy are tried, under different ids because they share a folder. The
    // first call creates or tightens the folders, and the second finds them in place.
    auto buffer = stage_bytes({c.roaming, "55555555-5555-4555-8555-555555555555"}, "a.txt", "text/plain", "x");
    ASSERT_TRUE(buffer.has_value()) << buffer.error().text();
    const platform::UniqueFd source(::open(src("a.txt").c_str(), O_RDONLY | O_CLOEXEC));
    auto stream =
        stage_stream({c.roaming, "66666666-6666-4666-8666-666666666666"}, "a.txt", "text/plain", source.get());
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    for (const auto& [folder, mode] : c.folders) EXPECT_EQ(mode_of(folder), mode) << folder;
    EXPECT_EQ(mode_of(buffer->staged_path), 0600u);
    EXPECT_EQ(mode_of(stream->staged_path), 0600u);
  }
}

TEST_F(StagingCommands, StagedPathIsAbsoluteAndTextEvenWhenTheFolderIsNot) {
  // $HOME relative and no $XDG_CONFIG_HOME: the copy still gets an absolute path.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process. It is moved to the root so that the relative
  // "home" resolves inside it, to root_/home/.config.
  fs::current_path(root_);
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  env_.set("HOME", "home");
  auto staged = staged_media_path("a.txt", "text/plain", "x");
  // Goes back before the first ASSERT, which could leave the test early, and before TearDown
  // removes the folder the process would be standing in.
  fs::current_path(cwd);
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  EXPECT_EQ(fs::path(staged->staged_path), root_ / "home" / ".config" / "media" / "outbound" / (staged->id + ".txt"));

  // A folder whose name is not UTF-8: the bytes that are not become U+FFFD in the text.
  const fs::path odd = root_ / "odd\xe2\x82 \xf0\x9f\x98\x80 \xed\xa0\x80";
  auto in_odd = stage_bytes({odd, "44444444-4444-4444-8444-444444444444"}, "a", "text/plain", "x");
  ASSERT_TRUE(in_odd.has_value()) << in_odd.error().text();
  // The cut-off sequence e2 82 becomes one U+FFFD. The bytes ed a0 80 would encode a surrogate,
  // which UTF-8 forbids, and each of the three is replaced on its own. The valid four-byte
  // character between them stays.
  EXPECT_EQ(in_odd->staged_path, (root_ / "odd\xef\xbf\xbd \xf0\x9f\x98\x80 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" /
                                  "media" / "outbound" / "44444444-4444-4444-8444-444444444444.txt")
                                     .string());
  // On disk the folder keeps its raw bytes, so the copy is read back through odd and not through
  // the answered text.
  EXPECT_EQ(read_whole_file(odd / "media" / "outbound" / "44444444-4444-4444-8444-444444444444.txt"), "x");
}

}  // namespace
}  // namespace tovik::desktop
