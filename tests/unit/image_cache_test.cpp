// The market-agent image cache on Linux paths: uploads by content, generated and rendered images by feature and
// date, and deletion confined to the cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "desktop/image_cache.h"
#include "desktop/thumbnails.h"
#include "platform/process.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace tovik::testing;

// Binary mode and an explicit length keep NUL and line-end bytes as given. The parent folder must
// already exist, because an ofstream creates the file but not its directories.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A path that cannot be opened reads as an empty string, so comparing with non-empty contents also
// proves that the file is there.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Directory order is unspecified, so the names are sorted by byte value. Expected lists must
// follow that order, in which upper case comes before lower case.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ImageCache : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and the first remove_all clears what an
  // earlier run with the same id left behind. Only "src" is created; the home folder is left for
  // the code under test to make.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("imgcache-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "src");
    // cache() spells out the path expected below this value, so the two must change together.
    env_.set("TOVIK_HOME", (root_ / "home").string());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path cache() const { return root_ / "home" / "cache" / "images" / "market-agent"; }
  // Writes the file at each call, replacing one of the same name. In the row tables the call runs
  // while the table is built, so those sources exist before the loop starts.
  std::string src(const std::string& name, std::string_view bytes) const {
    write_file(root_ / "src" / name, bytes);
    return (root_ / "src" / name).string();
  }
  // Encoded anew at each call. Tests compare a stored file with a second call, which relies on
  // equal pixels encoding to equal bytes.
  std::string jpeg() const {
    const auto px = solid(30, 20, {9, 99, 199});
    return jpeg_file(30, 20, px);
  }

  fs::path root_;
  ScopedEnv env_;
};

TEST(ImageCacheNames, FoldersAndNamesFromFeatureTaskAndFileName) {
  EXPECT_EQ(feature_folder("idphoto"), fs::path("tools/id-photo"));
  EXPECT_EQ(feature_folder("longdetail"), fs::path("product-long-detail"));
  // The match is exact: "Home" fails although "home" is a known feature, and "home/.." shows that
  // a feature is looked up whole and not used as a path.
  for (const char* bad : {"Home", "tool", "", "home/.."}) EXPECT_FALSE(feature_folder(bad).has_value()) << bad;

  struct Row {
    const char* task;
    const char* date;
  };
  // The date is the first eight digits of the task: "task-20250314-153000" gives 20250314153000,
  // hence 2025-03-14. No digits at all gives zeros, five digits are too few and give unknown-date,
  // and 99999999 shows that the calendar is not consulted.
  for (const auto& [task, date] : {Row{"task-20250314-153000", "2025-03-14"}, Row{"abc", "0000-00-00"},
                                   Row{"x12345", "unknown-date"}, Row{"99999999", "9999-99-99"}})
    EXPECT_EQ(date_folder_name(task_digits(task)), date) << task;

  // Both fallback names that date_folder_name can give must pass too, not just real dates.
  for (const char* yes : {"2025-03-14", "0000-00-00", "unknown-date"}) EXPECT_TRUE(is_date_folder_name(yes)) << yes;
  // Each row breaks one part of the shape: a word, a missing zero, the wrong separator, a letter
  // among the digits, and one character too many.
  for (const char* no : {"misc", "2025-3-14", "2025_03_14", "2025-03-1x", "unknown-dates"})
    EXPECT_FALSE(is_date_folder_name(no)) << no;

  struct NameRow {
    const char* given;
    const char* want;
  };
  // Backslashes and a drive prefix count as path parts on Linux too, since the name may come from
  // another system. Nothing usable left, as with "C:", blanks or a final "..", gives image.bin;
  // spaces around a real name are kept.
  for (const auto& [given, want] :
       {NameRow{"..\\..\\evil.png", "evil.png"}, NameRow{"../../evil.png", "evil.png"},
        NameRow{"C:\\tmp\\a.png", "a.png"}, NameRow{"C:", "image.bin"}, NameRow{"", "image.bin"},
        NameRow{"   ", "image.bin"}, NameRow{"a/..", "image.bin"}, NameRow{" x .png", " x .png"}})
    EXPECT_EQ(sanitize_upload_name(given), want) << given;

  // The index is padded to at least two digits: 3 becomes 03, while 123 stays as it is. A task
  // without digits is written as fourteen zeros, but "t1" gives just its one digit.
  EXPECT_EQ(generated_file_name("idphoto", "task-20250314-153000", 3, "jpg", std::nullopt),
            "idphoto_20250314153000_03.jpg");
  EXPECT_EQ(generated_file_name("home", "abc", 1, "png", std::nullopt), "home_00000000000000_01.png");
  EXPECT_EQ(generated_file_name("home", "t1", 123, "png", std::nullopt), "home_1_123.png");
  // A given name replaces the feature, task and index. Its own extension wins over "jpg", which is
  // added only when the name has no dot to end its stem: "final" gains it, "final." does not. A
  // path is first cut to its last part.
  EXPECT_EQ(generated_file_name("home", "t", 1, "jpg", "final.webp"), "final.webp");
  EXPECT_EQ(generated_file_name("home", "t", 1, "jpg", "final"), "final.jpg");
  EXPECT_EQ(generated_file_name("home", "t", 1, "jpg", "final."), "final.");
  EXPECT_EQ(generated_file_name("home", "t", 1, "jpg", "/etc/passwd"), "passwd.jpg");
}

TEST_F(ImageCache, UploadsAreStoredOncePerContent) {
  // A literal, so the expected path does not depend on the hashing code being tested.
  const std::string hash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"
  auto first = save_market_agent_upload("photo.JPG", bytes_of("hello"));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // Of the given name only the extension survives, with its case kept.
  EXPECT_EQ(*first, (cache() / "uploads" / (hash + ".JPG")).string());
  EXPECT_EQ(read_all(*first), "hello");

  // The same bytes under another name: the same path, nothing written.
  struct stat before {};
  ::stat(first->c_str(), &before);
  EXPECT_EQ(save_market_agent_upload("copy.JPG", bytes_of("hello")), *first);
  struct stat after {};
  ::stat(first->c_str(), &after);
  // The modification time tells reuse from a rewrite with equal bytes, which neither the path nor
  // the contents could show.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  struct Row {
    const char* name;
    const char* suffix;
  };
  // The suffix comes from the last path part. A leading dot or a trailing dot does not start an
  // extension, so ".hidden" and "dot." fall back to ".bin" like a name without one.
  for (const auto& [name, suffix] : {Row{"photo.png", ".png"}, Row{"..\\..\\evil.png", ".png"}, Row{"noext", ".bin"},
                                     Row{".hidden", ".bin"}, Row{"dot.", ".bin"}, Row{"", ".bin"}}) {
    auto saved = save_market_agent_upload(name, bytes_of("hello"));
    ASSERT_TRUE(saved.has_value()) << name;
    EXPECT_EQ(*saved, (cache() / "uploads" / (hash + suffix)).string()) << name;
  }
  // Eight saves leave three files, one for each distinct suffix.
  EXPECT_EQ(names_in(cache() / "uploads"),
            (std::vector<std::string>{hash + ".JPG", hash + ".bin", hash + ".png"}));  // no temporary left
}

TEST_F(ImageCache, GeneratedImagesMoveIntoTheirFeatureAndDateFolder) {
  const std::string source = src("out.JPEG", jpeg());
  auto saved = save_market_agent_generated("idphoto", "task-20250314-153000", 3, source, std::nullopt);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // Unlike an upload, a generated image has its extension normalised: the source's ".JPEG" ends as
  // ".jpg".
  const fs::path want = cache() / "generated/tools/id-photo/2025-03-14/idphoto_20250314153000_03.jpg";
  EXPECT_EQ(*saved, want.string());
  EXPECT_FALSE(fs::exists(source));
  EXPECT_TRUE(fs::exists(*thumbnail_cache_path(*saved, 384)));  // built at save time

  struct Row {
    std::string feature, task, src_name;
    std::optional<std::string> file_name;
    std::string want;  // below generated/
  };
  // The extension follows names, not contents: every source here holds JPEG bytes, yet "c.webp"
  // stays .webp and "noext" becomes .png. A given "final.webp" also overrides the source's own
  // extension.
  const Row rows[] = {
      {"idphoto", "task-20250314-153000", "a.JPEG", "final.webp", "tools/id-photo/2025-03-14/final.webp"},
      {"idphoto", "task-20250314-153000", "b.jpeg", "final", "tools/id-photo/2025-03-14/final.jpg"},
      {"home", "abc", "noext", std::nullopt, "home/0000-00-00/home_00000000000000_01.png"},
      {"productset", "x12345", "c.webp", std::nullopt, "product-set/unknown-date/productset_12345_01.webp"},
  };
  for (const auto& row : rows) {
    // Saving moves the source away, so each row writes its own just before the call.
    auto got = save_market_agent_generated(row.feature, row.task, 1, src(row.src_name, jpeg()), row.file_name);
    ASSERT_TRUE(got.has_value()) << row.want << ": " << got.error().text();
    EXPECT_EQ(*got, (cache() / "generated" / row.want).string());
  }

  // Refusals, each before anything moves.
  fs::create_directories(root_ / "src" / "folder" / "inner");
  write_file(root_ / "src" / "folder" / "inner" / "keep.png", "k");
  // No process opens the other end, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((root_ / "src" / "pipe.png").c_str(), 0600), 0);
  struct Refusal {
    std::string feature, src_path, want;
  };
  // Both "x.png" entries write the same file while the table is built. It must still exist after
  // the loop, as must the file nested in the folder.
  const Refusal refusals[] = {
      {"Home", src("x.png", "x"), "unknown market-agent feature: Home"},
      {"tool", src("x.png", "x"), "unknown market-agent feature: tool"},
      {"home", (root_ / "src" / "none.png").string(), "read generated source: " + platform::os_error_text(ENOENT)},
      // A folder would otherwise be renamed into the cache with all it holds.
      {"home", (root_ / "src" / "folder").string(), "read generated source: " + platform::os_error_text(EISDIR)},
      {"home", (root_ / "src" / "pipe.png").string(), "read generated source: " + platform::os_error_text(EINVAL)},
  };
  for (const auto& r : refusals) {
    // No successful save above uses this task's date, so a 2025-01-01 folder can only come from
    // the refused calls.
    auto got = save_market_agent_generated(r.feature, "task-20250101", 1, r.src_path, std::nullopt);
    ASSERT_FALSE(got.has_value()) << r.src_path;
    EXPECT_EQ(got.error().text(), r.want);
  }
  EXPECT_TRUE(fs::exists(root_ / "src" / "folder" / "inner" / "keep.png"));
  EXPECT_TRUE(fs::exists(root_ / "src" / "x.png"));
  EXPECT_EQ(names_in(cache() / "generated" / "home"),
            (std::vector<std::string>{"0000-00-00", "2025-01-01"}));  // the task folder stays, empty
  EXPECT_TRUE(fs::is_empty(cache() / "generated" / "home" / "2025-01-01"));
}

TEST_F(ImageCache, RenderedImagesComeFromDataUrls) {
  const std::string b64 = core::base64_encode(jpeg());
  struct Row {
    std::string feature, file_name, data_url, want;  // want: below generated/, or the failure text
    bool ok;
  };
  // The declared media type picks the extension, whatever the bytes are: svg+xml gives .png here.
  // An empty name gives image.bin. A doubled "data:" and spaces around the payload are accepted,
  // but an upper-case scheme, a missing ";base64" or a missing comma is not.
  const Row rows[] = {
      {"home", "cover", "data:image/jpeg;base64," + b64, "home/2025-03-14/cover.jpg", true},
      {"home", "logo", "data:image/svg+xml;base64," + b64, "home/2025-03-14/logo.png", true},
      {"home", "", "data:image/png;base64," + b64, "home/2025-03-14/image.bin", true},
      {"home", "w", "data:data:image/webp;base64, " + b64 + " ", "home/2025-03-14/w.webp", true},
      {"home", "a", "data:image/png," + b64, "invalid data url", false},
      {"home", "a", "DATA:image/png;base64," + b64, "invalid data url", false},
      {"home", "a", "data:image/png;base64", "invalid data url", false},
      // A malformed data URL wins over an unknown feature.
      {"nope", "a", "data:image/png", "invalid data url", false},
      {"nope", "a", "data:image/png;base64,AAAA", "unknown market-agent feature: nope", false},
  };
  for (const auto& row : rows) {
    auto got = save_market_agent_generated_data_url(row.feature, "t-20250314", row.file_name, row.data_url);
    if (row.ok) {
      ASSERT_TRUE(got.has_value()) << row.want << ": " << got.error().text();
      EXPECT_EQ(*got, (cache() / "generated" / row.want).string());
      // The decoded bytes are stored unchanged, not encoded again.
      EXPECT_EQ(read_all(*got), jpeg());
    } else {
      ASSERT_FALSE(got.has_value()) << row.want;
      EXPECT_EQ(got.error().text(), row.want);
    }
  }
  // "*" is outside the base64 alphabet, and "QQ" lacks the "==" padding. Only the prefix is
  // compared, as the rest is the decoder's own wording.
  for (const std::string bad : {"data:image/png;base64,AB*D", "data:image/png;base64,QQ"}) {
    auto got = save_market_agent_generated_data_url("cutout", "t", "x", bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("decode data url: ")) << got.error().text();
  }
  // Only "cutout" would create "tools" in this test, so its absence shows that decoding comes
  // before any folder is made.
  EXPECT_FALSE(fs::exists(cache() / "generated" / "tools"));  // nothing created for a bad payload
}

TEST_F(ImageCache, NamesUpToTheSystemsLimitAreWritten) {
  // 83 × 3 + 4 = 253 bytes; one more character would make 256, past the 255-byte limit.
  std::string cjk;  // 83 characters of 3 bytes: with ".jpg", 253 bytes
  for (int i = 0; i < 83; ++i) cjk += "\u5716";
  // At 251 + 4 bytes there is no room left, so a temporary file named by appending to this name
  // could not be created.
  const std::string longest = std::string(251, 'r') + ".png";  // 255 bytes
  const fs::path day = cache() / "generated" / "home" / "2025-03-14";

  // Rendered from a data URL, a name given with and without its extension.
  for (const auto& [given, stored] : {std::pair{longest, longest}, std::pair{cjk, cjk + ".jpg"}}) {
    auto got = save_market_agent_generated_data_url("home", "t-20250314", given,
                                                    "data:image/jpeg;base64," + core::base64_encode(jpeg()));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, (day / stored).string());
    EXPECT_EQ(read_all(*got), jpeg());
  }
  // Generated, through the copy road that a linked source takes, over the file saved above.
  const std::string source = src("out.jpg", jpeg());
  // Renaming a symbolic link moves the link itself, which would leave the cache pointing at a file
  // outside it.
  fs::create_symlink(source, root_ / "src" / "link.jpg");
  auto copied = save_market_agent_generated("home", "t-20250314", 1, (root_ / "src" / "link.jpg").string(), longest);
  ASSERT_TRUE(copied.has_value()) << copied.error().text();
  EXPECT_EQ(*copied, (day / longest).string());
  // Still two entries: the copy replaced the earlier file and left no temporary. "r" sorts before
  // the first UTF-8 byte of the other name.
  EXPECT_EQ(names_in(day), (std::vector<std::string>{longest, cjk + ".jpg"}));
}

TEST_F(ImageCache, DeletionStaysInsideTheCacheAndPrunesEmptyDateFolders) {
  // Sets up both pruning cases: one date folder with a single file, and another with two.
  auto saved = save_market_agent_generated("cutout", "task-20250314", 1, src("a.jpg", jpeg()), std::nullopt);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  auto other = save_market_agent_generated("cutout", "task-20250315", 1, src("b.jpg", jpeg()), std::nullopt);
  auto sibling = save_market_agent_generated("cutout", "task-20250315", 2, src("c.jpg", jpeg()), std::nullopt);
  ASSERT_TRUE(other && sibling);
  const fs::path thumbnail = *thumbnail_cache_path(*saved, 384);
  ASSERT_TRUE(fs::exists(thumbnail));

  // The last file of its date folder: the image, its thumbnail and the date folder go; the feature folder stays.
  ASSERT_TRUE(delete_market_agent_image(*saved).has_value());
  EXPECT_FALSE(fs::exists(*saved));
  EXPECT_FALSE(fs::exists(thumbnail));
  EXPECT_FALSE(fs::exists(fs::path(*saved).parent_path()));
  EXPECT_TRUE(fs::exists(cache() / "generated" / "tools" / "cutout"));

  // A date folder that still holds another file stays.
  ASSERT_TRUE(delete_market_agent_image(*other).has_value());
  EXPECT_TRUE(fs::exists(*sibling));

  // A folder not named like a date is never removed, even empty.
  fs::create_directories(cache() / "generated" / "misc");
  // "gone.png" never existed, and deleting it still succeeds.
  ASSERT_TRUE(delete_market_agent_image((cache() / "generated" / "misc" / "gone.png").string()).has_value());
  EXPECT_TRUE(fs::exists(cache() / "generated" / "misc"));

  // Outside the root, by any road: nothing is removed.
  const std::string outside = src("outside.png", "o");
  fs::create_symlink(outside, cache() / "uploads-link.png");
  // The four ".." climb from market-agent through images, cache and home to root_, so the text of
  // that path starts inside the cache while its target does not. The link likewise lies inside but
  // resolves outside. A parent folder that does not exist gets the same refusal.
  const std::string escapes[] = {outside, (cache() / ".." / ".." / ".." / ".." / "src" / "outside.png").string(),
                                 (cache() / "uploads-link.png").string(), (root_ / "nowhere" / "x.png").string(),
                                 "/no/such/folder/x.png"};
  for (const auto& path : escapes) {
    auto refused = delete_market_agent_image(path);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().text(), "image path is outside market-agent cache") << path;
  }
  EXPECT_TRUE(fs::exists(outside));

  // This folder passes the containment check, so it gets an error of its own.
  auto folder = delete_market_agent_image((cache() / "generated").string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "image path is a directory");
  EXPECT_TRUE(delete_market_agent_image((cache() / "uploads" / "none.png").string()).has_value());
}

}  // namespace
}  // namespace tovik::desktop
