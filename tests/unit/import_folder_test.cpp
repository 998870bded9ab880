// The sales agent's import folder: what is collected, in which form, and where the walk stops, on real folders
// (sizes made with sparse files, so that the limits cost no disk).
#include "desktop/import_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/runtime.h"
#include "shell/headless/headless_shell.h"
#include "support/child_io.h"
#include "support/page_call.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;
using tovik::testing::TempDir;

// The wide type keeps the largest size used here, 20 * 1024 * kMiB = 21,474,836,480 bytes, out of
// 32-bit arithmetic.
constexpr std::uintmax_t kMiB = 1024 * 1024;

// Creates the parent folders, then an empty file, then stretches it to the wanted size. The
// temporary stream is closed at the end of its own statement, so the file is on disk before
// resize_file needs it. An existing file of that name is emptied first.
void file(const fs::path& p, std::uintmax_t size = 1) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
  fs::resize_file(p, size);
}

std::vector<std::string> paths_of(const std::vector<ImportFolderFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative_path);
  return out;
}

// Each row fills a new folder, runs the whole import on it and compares either the error text or
// the set of collected paths.
TEST(ImportFolder, CasesOfTheWalkAndTheWorkbookTest) {
  struct Row {
    const char* label;
    // Gets the import folder, which exists and is still empty. Its parent is the row's temporary
    // folder, so a row can put things beside the import folder and they are removed with it.
    std::function<void(const fs::path& d)> make;
    // Not looked at when want_error is set, because the loop goes on to the next row after
    // comparing the error.
    std::vector<std::string> want;  // the relative paths collected, when it succeeds
    std::string want_error;         // else the error, "{d}" standing for the chosen folder
  };
  // The workbook and 1.txt to 199.txt make exactly 200 names, the list expected by the "200 files"
  // row.
  std::vector<std::string> two_hundred = {"p.xlsx"};
  for (int i = 1; i < 200; ++i) two_hundred.push_back(fmt::format("{}.txt", i));
  const Row rows[] = {
      {"an empty folder", [](const fs::path&) {}, {}, "missing_products_workbook"},
      {"unsupported files only",
       [](const fs::path& d) {
         // Unsupported files raise no error of their own: the answer is the one an empty folder
         // gets.
         file(d / "a.pdf");
         file(d / "b.docx");
       },
       {},
       "missing_products_workbook"},
      {"names and letter case",
       [](const fs::path& d) {
         file(d / "p.xlsx");
         file(d / "report.TXT");
         file(d / "photo.JPEG");
         file(d / ".hidden.png");
         // std::filesystem sees no extension in a name whose one dot comes first, so ".png" counts
         // as having none and is left out, while ".hidden.png" has one and is collected.
         file(d / ".png");
         file(d / "notes");
         file(d / "b.pdf");
         file(d / "x.gif");
         file(d / "y.webp");
         file(d / "z.jpg");
       },
       {"p.xlsx", "report.TXT", "photo.JPEG", ".hidden.png", "x.gif", "y.webp", "z.jpg"},
       ""},
      {"a workbook in a subfolder, deeper files",
       [](const fs::path& d) {
         // The workbook need not lie at the top. Collected paths are relative to the chosen
         // folder, with slashes between their parts.
         file(d / "catalog" / "products.xlsx");
         file(d / "sub" / "deeper" / "pic.jpeg");
       },
       {"catalog/products.xlsx", "sub/deeper/pic.jpeg"},
       ""},
      {"a workbook in capitals only: read, then refused",
       [](const fs::path& d) { file(d / "Products.XLSX"); },
       {},
       "missing_products_workbook"},
      {"links are neither followed nor listed",
       [](const fs::path& d) {
         file(d / "p.xlsx");
         // The picture lies beside the import folder, so it could get into the result only through
         // one of the two links: one to its folder, one to the file itself.
         file(d.parent_path() / "pictures" / "a.png");
         fs::create_directory_symlink(d.parent_path() / "pictures", d / "linked");
         fs::create_symlink(d.parent_path() / "pictures" / "a.png", d / "b.png");
       },
       {"p.xlsx"},
       ""},
      {"a pipe named like a text is passed over",
       [](const fs::path& d) {
         file(d / "p.xlsx");
         // Opening a pipe for reading blocks until a writer comes, and none does here, so the walk
         // has to tell it by its file type and not by its name. A failing ASSERT leaves this
         // lambda only, not the test.
         ASSERT_EQ(::mkfifo((d / "x.txt").c_str(), 0600), 0);
       },
       {"p.xlsx"},
       ""},
      {"200 files",
       [](const fs::path& d) {
         file(d / "p.xlsx");
         // 1 workbook + 199 texts = 200 files, the largest number accepted.
         for (int i = 1; i < 200; ++i) file(d / fmt::format("{}.txt", i));
       },
       two_hundred, ""},
      {"201 files",
       [](const fs::path& d) {
         file(d / "p.xlsx");
         // 1 + 200 = 201 files. They are empty, so the sizes have no part in the refusal.
         for (int i = 1; i < 201; ++i) file(d / fmt::format("{}.txt", i), 0);
       },
       {},
       "import_folder_file_limit_exceeded"},
      {"a file of exactly 10 MiB",
       [](const fs::path& d) {
         file(d / "p.xlsx");
         // 10 * 1,048,576 = 10,485,760 bytes is still accepted; the next row's 10,485,761 is not.
         // That row has no workbook either, yet the size is what gets reported.
         file(d / "big.png", 10 * kMiB);
       },
       {"p.xlsx", "big.png"},
       ""},
      {"one byte more",
       [](const fs::path& d) { file(d / "big.png", 10 * kMiB + 1); },
       {},
       "import_folder_file_too_large:{d}/big.png"},
      {"a sparse 20 GiB text, refused unread",
       [](const fs::path& d) { file(d / "sub" / "big.txt", 20 * 1024 * kMiB); },
       {},
       "import_folder_file_too_large:{d}/sub/big.txt"},
      {"nine files of 10 MiB",
       [](const fs::path& d) {
         // Each file is within its own limit, but together they make 90 MiB, over the 80 MiB
         // allowed in all. The missing workbook is not what is reported.
         for (int i = 0; i < 9; ++i) file(d / fmt::format("{}.png", i), 10 * kMiB);
       },
       {},
       "import_folder_total_size_exceeded"},
      {"exactly 80 MiB in all",
       [](const fs::path& d) {
         // The workbook is empty so that 8 * 10 MiB is exactly 80 MiB; the helper's default of one
         // byte would push the total over the limit.
         file(d / "p.xlsx", 0);
         for (int i = 0; i < 8; ++i) file(d / fmt::format("{}.png", i), 10 * kMiB);
       },
       {"p.xlsx", "0.png", "1.png", "2.png", "3.png", "4.png", "5.png", "6.png", "7.png"},
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir t;
    const fs::path d = t.path() / "import";
    // Made here because the first row creates nothing, and without the folder it would get the
    // "not found" error instead.
    fs::create_directories(d);
    r.make(d);
    auto got = read_sales_agent_import_folder(d);
    if (!r.want_error.empty()) {
      ASSERT_FALSE(got);
      std::string want = r.want_error;
      // Three is the length of "{d}". The error names the file by its full path, which is known
      // only once the temporary folder exists.
      if (auto at = want.find("{d}"); at != std::string::npos) want.replace(at, 3, d.string());
      EXPECT_EQ(got.error().text(), want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // Compared without order, since a directory is listed in no fixed order.
    EXPECT_THAT(paths_of(*got), UnorderedElementsAreArray(r.want));
  }
}

TEST(ImportFolder, ContentSizesAndTheFolderItself) {
  TempDir t;
  const fs::path d = t.path() / "import";
  fs::create_directories(d);
  std::ofstream(d / "three.txt") << "abc";
  file(d / "empty.xlsx", 0);

  // The walk alone: the folder's files in the system's order, each with its content.
  std::vector<ImportFolderFile> files;
  std::uint64_t total = 0;
  // Called below the workbook check, with the list and the running total passed in to be filled.
  // The total counts content bytes before encoding: 3 + 0 = 3.
  ASSERT_TRUE(read_import_folder_files(d, d, files, total));
  EXPECT_EQ(total, 3u);
  ASSERT_EQ(files.size(), 2u);
  // Sorted so that the indexes below are certain: "empty.xlsx" comes before "three.txt".
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  EXPECT_EQ(files[0].relative_path, "empty.xlsx");
  EXPECT_EQ(files[0].base64, "");
  EXPECT_EQ(files[0].size, 0u);
  // Three bytes fill one base64 group of four characters, so there is no padding.
  EXPECT_EQ(files[1].base64, "YWJj");
  EXPECT_EQ(files[1].size, 3u);

  // A link to the folder is walked; a file, a missing path and an empty one are no folder.
  fs::create_directory_symlink(d, t.path() / "link");
  // The chosen folder may itself be a link, although links met inside it are passed over. The
  // zero-byte empty.xlsx is enough to count as the workbook.
  EXPECT_TRUE(read_sales_agent_import_folder(t.path() / "link"));
  for (const fs::path& bad : {d / "three.txt", t.path() / "missing", fs::path()}) {
    auto got = read_sales_agent_import_folder(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "import_folder_not_found");
  }

  // Through the page's command: compact records with their three keys in order.
  shell::HeadlessShell shell;
  shell.set_dispatcher(app::invoke_handler);
  // One file is left in the end, so the exact text compared below does not depend on the listing
  // order.
  fs::remove(d / "empty.xlsx");
  std::ofstream(d / "p.xlsx") << "x";
  fs::remove(d / "three.txt");
  auto answer = tovik::testing::page_call(shell, "read_sales_agent_import_folder", {{"path", d.string()}});
  ASSERT_TRUE(answer) << answer.error().text();
  // The single byte "x" gives two base64 characters and two of padding, while size stays the raw
  // count, 1.
  EXPECT_EQ(answer->dump(), R"([{"relativePath":"p.xlsx","base64":"eA==","size":1}])");
  // A path that is not a string is refused as an argument.
  answer = tovik::testing::page_call(shell, "read_sales_agent_import_folder", {{"path", 7}});
  EXPECT_FALSE(answer);
}

TEST(ImportFolder, TheCommandReadsOnTheBlockingPoolWhileTheMainThreadGoesOn) {
  // The runtime's one blocking thread is held: the command's file work can only wait for it. The page call still
  // comes back to this thread (the main thread) at once, without an answer; the answer follows the release.
  auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 1});
  std::promise<void> held;
  std::promise<void> release;
  std::future<void> released = release.get_future();
  // Plain pointers: g++ 12 mishandles lambda captures with destructors inside a co_await.
  runtime->spawn([](std::promise<void>* held, std::future<void>* released) -> rt::Task<void> {
    co_await rt::run_blocking([held, released] {
      // Reports that the blocking thread is now taken; the wait below then keeps it until the test
      // releases it.
      held->set_value();
      released->wait();
    });
  }(&held, &released));
  // Without this wait the command's work could reach the free blocking thread first and be
  // answered before the check for "no answer yet".
  held.get_future().wait();

  TempDir t;
  std::ofstream(t.path() / "p.xlsx") << "x";
  shell::HeadlessShell shell;
  shell.add_window("main", true);
  // Hands the shell the runtime whose blocking thread is held, for the command to run on.
  shell.managed().manage(runtime);
  shell.set_dispatcher(app::invoke_handler);
  auto answer = tovik::testing::page_call_async(shell, "read_sales_agent_import_folder", {{"path", t.path().string()}});
  // A zero wait just asks for the state: the call has returned, but its answer is not there.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  release.set_value();
  // The long limit turns an answer that never comes into a failure instead of a hanging test.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->dump(), R"([{"relativePath":"p.xlsx","base64":"eA==","size":1}])");
}

// The system's texts carry their number, as the other commands' do; a file where the walk expects a folder.
TEST(ImportFolder, AFolderThatCannotBeOpenedIsNamedWithTheSystemsTextAndNumber) {
  TempDir t;
  const fs::path d = t.path() / "import";
  file(d / "p.xlsx");
  std::vector<ImportFolderFile> files;
  std::uint64_t total = 0;
  // The second argument is the folder to open. Here it is a file, so the system refuses it with
  // ENOTDIR, number 20.
  auto got = read_import_folder_files(d, d / "p.xlsx", files, total);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read import folder " + (d / "p.xlsx").string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(files.empty());
}

TEST(ImportFolder, FoldersAndFilesThatCannotBeRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir t;
  const fs::path d = t.path() / "import";
  file(d / "p.xlsx");
  file(d / "locked" / "a.txt");
  // Without any permission the folder cannot be listed. That fails the whole import, although
  // p.xlsx beside it is readable.
  fs::permissions(d / "locked", fs::perms::none);
  auto got = read_sales_agent_import_folder(d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read import folder " + (d / "locked").string() + ": Permission denied (os error 13)");
  // Given back first, because changing the mode of a.txt needs search permission on its folder.
  // Now the listing works and opening the file is what fails. Removing the file afterwards needs
  // rights on the folder, not on the file.
  fs::permissions(d / "locked", fs::perms::owner_all);
  fs::permissions(d / "locked" / "a.txt", fs::perms::none);
  got = read_sales_agent_import_folder(d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "read import file " + (d / "locked" / "a.txt").string() + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace tovik::desktop
