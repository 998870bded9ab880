// The media cache against the media server fixture on 127.0.0.2:39100 (these tests hold the CTest lock
// "port-39100"), with a small size limit standing in for the 512 MiB one; and the removal of stale run folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "desktop/media_cache.h"
#include "support/child_io.h"
#include "support/scripted_server.h"

namespace tovik {
namespace {
namespace fs = std::filesystem;

// Downloads scripted bodies into a cache under a temporary folder and checks the files, modes and
// error codes that result. A test gives the server an answer with serve(id, ...), then calls
// download with media_url(id); both build the same path from the id, and this is how answer and
// request meet. What download returns goes on to cached_file, which hands out files of the current
// run. Request counts and leftover ".part" files show what the returned value can't: whether a hit
// stayed local and whether a failure cleaned up. The cleanup test prepares folders of chosen ages
// before the first download.
constexpr std::uint64_t kLimit = 1000;

std::string media_url(int id) { return "http://127.0.0.2:39100/api/messages/" + std::to_string(id) + "/media"; }
std::string route(int id) { return "/api/messages/" + std::to_string(id) + "/media"; }

class MediaCacheServerTest : public ::testing::Test {
 protected:
  // Caches made here by one test share the root and the run name "run-1". The cleanup test relies
  // on that name when it prepares the run's own folder in advance.
  desktop::MediaCache make_cache() {
    desktop::MediaCacheSettings settings;
    settings.max_bytes = kLimit;
    // With these two limits the stalled body of id 18 ends as "transfer too slow" after a short
    // wait, so the table doesn't hang on it.
    settings.limits.low_speed_time = std::chrono::milliseconds(300);
    settings.limits.low_speed_bytes = 1;
    return desktop::MediaCache(dir_.path() / "media-drag", "run-1", settings);
  }
  // The caller gives only the answer (body, status, mode); op and path are set here and overwrite
  // keys of the same names in r. Call it before the download that is to meet the answer.
  void serve(int id, nlohmann::json r) {
    r["op"] = "route";
    r["path"] = route(id);
    server_.control(r);
  }
  // An answer without "hits" makes get<int> throw, so a failed query can't pass for a count of 0.
  int hits(int id) { return server_.control({{"op", "hits"}, {"path", route(id)}})["hits"].get<int>(); }
  // Files whose names end in ".part" anywhere below the run folder.
  int parts(const desktop::MediaCache& cache) {
    int n = 0;
    std::error_code ec;
    // With the error code, a run folder that doesn't exist gives the end iterator instead of an
    // exception, so the count is 0 when a download failed before any folder was made.
    for (auto it = fs::recursive_directory_iterator(cache.run_folder(), ec); !ec && it != fs::end(it); ++it)
      if (it->path().extension() == ".part") ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the server goes before the folder. GoogleTest
  // builds a new fixture for each test, so no test finds another's cached files.
  testing::TempDir dir_;
  testing::ScriptedServer server_{"media_server.py", "media server"};
};

// A file that can't be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MediaCacheServerTest, CachesOnceAndAnswersHitsWithoutARequest) {
  auto cache = make_cache();
  serve(1, {{"body", "hello media"}});
  // The folder part of "../hello.txt" is dropped before the item is chosen: the later call with
  // plain "hello.txt" has to reach the same file.
  auto first = cache.download(media_url(1), "../hello.txt", "text/plain", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(fs::path(*first).filename(), "hello.txt");
  // The layout is run folder, item folder, file: two steps up from the file must be the run
  // folder, which "../" in the name must not escape.
  EXPECT_EQ(fs::path(*first).parent_path().parent_path(), cache.run_folder());
  EXPECT_EQ(slurp(*first), "hello media");
  // 11 is the length of "hello media", so the cached file satisfies the expected size. The empty
  // type instead of "text/plain" doesn't make it another item.
  auto again = cache.download(media_url(1), "hello.txt", "", 11);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(hits(1), 1);

  // Another expected size: the cached file goes and a new download decides.
  auto mismatch = cache.download(media_url(1), "hello.txt", "", 12);
  // The server still sends 11 bytes where 12 are expected, so the second request fails as well.
  // The count rises to 2, and neither the old file nor a partial one remains.
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "media_size_mismatch");
  EXPECT_EQ(hits(1), 2);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_EQ(parts(cache), 0);

  // A name or a query of its own is another item.
  auto other_name = cache.download(media_url(1), "other.txt", "", std::nullopt);
  auto other_query = cache.download(media_url(1) + "?download=true", "hello.txt", "", std::nullopt);
  ASSERT_TRUE(other_name && other_query);
  EXPECT_NE(fs::path(*other_name).parent_path(), fs::path(*other_query).parent_path());
}

// The permission bits of a path (links not followed).
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // EXPECT is needed because ASSERT can't be used in a function that returns a value. If lstat
  // fails, st is still zeroed and the mode comes back as 0, which matches none of the expected
  // modes.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(MediaCacheServerTest, KeepsNamesWithinTheSystemsLimitAndTheMediaPrivate) {
  // 90 characters of 3 bytes and ".pdf": 274 bytes, more than a name may have; 83 of them and ".pdf" fit.
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "\u5831";
  // 83 * 3 + 4 = 253 bytes fit in the limit of 255; one more character would make 256. The cut
  // falls between characters, so the name stays valid UTF-8.
  const std::string cut = cjk.substr(0, 83 * 3) + ".pdf";
  serve(60, {{"body", "customer media"}});

  // A cache root made by us (with the cache folder above it), and one an earlier version left open.
  const fs::path made = dir_.path() / "cache" / "vantor-tovik" / "media-drag";
  const fs::path earlier = dir_.path() / "earlier" / "media-drag";
  fs::create_directories(earlier);
  // Modes are set explicitly because those from create_directories depend on the umask.
  fs::permissions(dir_.path() / "earlier", fs::perms(0755));
  fs::permissions(earlier, fs::perms(0755));
  // Folders the cache creates itself are 0700, including those above its root. In the second case
  // the parent that was there before keeps 0755, while the cache root is tightened from 0755 to
  // 0700.
  const struct {
    fs::path root;
    std::vector<std::pair<fs::path, unsigned>> folders;
  } cases[] = {
      {made, {{dir_.path() / "cache", 0700}, {made.parent_path(), 0700}, {made, 0700}}},
      {earlier, {{dir_.path() / "earlier", 0755}, {earlier, 0700}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // Each case has its own root, so the second can't be answered from the file the first one
    // cached. The default settings apply here, not those of make_cache.
    desktop::MediaCache cache(c.root, "run-1");
    auto path = cache.download(media_url(60), cjk + ".pdf", "application/pdf", std::nullopt);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(fs::path(*path).filename(), cut);
    EXPECT_EQ(slurp(*path), "customer media");
    // The drag takes it.
    auto dragged = cache.cached_file(*path);
    ASSERT_TRUE(dragged) << dragged.error().text();
    // cached_file returns the resolved path, so the comparison needs canonical in case the
    // temporary folder is itself reached through a link.
    EXPECT_EQ(*dragged, fs::canonical(*path));

    for (const auto& [folder, mode] : c.folders) EXPECT_EQ(mode_of(folder), mode) << folder;
    EXPECT_EQ(mode_of(cache.run_folder()), 0700u);
    EXPECT_EQ(mode_of(fs::path(*path).parent_path()), 0700u);
    EXPECT_EQ(mode_of(*path), 0600u);
  }
}

TEST_F(MediaCacheServerTest, AnswersEachFailureWithItsCode) {
  const std::string over(kLimit + 1, 'x');
  // A plain body of 1001 bytes is refused before the item folder exists, while the same body sent
  // chunked is refused only after the folder was made. Error statuses are answered without a
  // folder too, and a 302 counts as one: the cache doesn't follow it. Once a body is being
  // received, a failure may leave the item folder but no ".part" file.
  const struct {
    int id;
    nlohmann::json route;
    const char* answer;  // the whole text, or its beginning when it ends in ":"
    bool item_folder;    // whether the item folder was made
  } cases[] = {
      {10, {{"body", over}}, "media_too_large", false},
      {11, {{"body", over}, {"mode", "chunked"}}, "media_too_large", true},
      {12, {{"body", ""}}, "empty_media", true},
      {13, {{"status", 204}, {"body", ""}}, "empty_media", true},
      {14, {{"status", 404}, {"body", "nope"}}, "download_failed:http_404 Not Found", false},
      {15, {{"status", 500}, {"body", "boom"}}, "download_failed:http_500 Internal Server Error", false},
      {16,
       {{"status", 302}, {"location", "http://127.0.0.2:39100/elsewhere"}},
       "download_failed:http_302 Found",
       false},
      {17, {{"body", "abcdefgh"}, {"mode", "cut"}, {"cut_at", 3}}, "download_failed:", true},
      {18, {{"body", "abcdefgh"}, {"mode", "stall"}, {"cut_at", 3}}, "download_failed:transfer too slow", true},
  };
  auto cache = make_cache();
  for (const auto& c : cases) {
    serve(c.id, c.route);
    auto r = cache.download(media_url(c.id), "f.bin", "", std::nullopt);
    ASSERT_FALSE(r) << c.id;
    const std::string want = c.answer;
    // The "too slow" entry is matched as a beginning too, although it doesn't end in ":", so more
    // text may follow it.
    if (want.ends_with(":") || want.ends_with("slow"))
      EXPECT_TRUE(r.error().message().starts_with(want)) << c.id << ": " << r.error().message();
    else EXPECT_EQ(r.error().message(), want) << c.id;
    // cache_path tells where the file would lie, so the folder can be checked although the
    // download returned only an error.
    const fs::path item = cache.cache_path(media_url(c.id), "f.bin").parent_path();
    EXPECT_EQ(fs::exists(item), c.item_folder) << c.id;
    EXPECT_EQ(parts(cache), 0) << c.id;
  }
  server_.control({{"op", "release"}});
  // The name localhost is refused even with the right port; only literal loopback addresses pass.
  // The code comes without "download_failed:", unlike those of failed requests.
  auto invalid = cache.download("http://localhost:39100/api/messages/1/media", "f", "", std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "media_url_not_loopback");
}

TEST_F(MediaCacheServerTest, TakesABodyOfExactlyTheLimit) {
  auto cache = make_cache();
  // The limit is inclusive: 1000 bytes pass here, while 1001 fail in the table above. Chunked
  // sending makes the cache count the bytes as they arrive.
  serve(20, {{"body", std::string(kLimit, 'y')}, {"mode", "chunked"}});
  auto r = cache.download(media_url(20), "big.bin", "", kLimit);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fs::file_size(*r), kLimit);
}

TEST_F(MediaCacheServerTest, ConcurrentDownloadsOfOneItemAgree) {
  auto cache = make_cache();
  serve(30, {{"body", std::string(900, 'z')}});
  // std::launch::async forces two threads; the default policy could defer both calls and run them
  // one after the other. Both use the same cache object, so download has to allow concurrent
  // calls. The number of requests is left open, but both must return the same path.
  auto a = std::async(std::launch::async, [&] { return cache.download(media_url(30), "same.bin", "", 900); });
  auto b = std::async(std::launch::async, [&] { return cache.download(media_url(30), "same.bin", "", 900); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(fs::file_size(*ra), 900u);
  EXPECT_EQ(parts(cache), 0);
}

TEST_F(MediaCacheServerTest, AFolderAtTheCachePathIsNoCachedFile) {
  auto cache = make_cache();
  serve(40, {{"body", "content"}});
  const fs::path target = cache.cache_path(media_url(40), "x.txt");
  // The inner folder makes the target non-empty, so a plain remove can't clear it out of the way.
  // The body arrives whole and the failure comes only when it is moved into place.
  fs::create_directories(target / "inside");
  auto r = cache.download(media_url(40), "x.txt", "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "commit_cache_failed");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(parts(cache), 0);
}

TEST_F(MediaCacheServerTest, TheFirstCallRemovesStaleRunFoldersOnly) {
  const fs::path root = dir_.path() / "media-drag";
  const auto now = fs::file_time_type::clock::now();
  auto folder = [&](const char* name, std::chrono::hours age) {
    fs::create_directories(root / name / "item");
    // The time is set after the item folder is created, because adding an entry updates the
    // parent's modification time and would make the folder look new.
    fs::last_write_time(root / name, now - age);
  };
  folder("stale", std::chrono::hours(25));
  folder("fresh", std::chrono::hours(1));
  // A time in the future gives a negative age, which must not be taken for a large one.
  folder("future", std::chrono::hours(-5));
  folder("run-1", std::chrono::hours(48));  // the run's own folder
  fs::create_directories(dir_.path() / "outside" / "keep");
  fs::create_directory_symlink(dir_.path() / "outside", root / "link");
  std::ofstream(root / "plain.txt") << "x";
  // At 48 hours this is well past the limit, but it is a file, and the cleanup removes folders
  // only.
  fs::last_write_time(root / "plain.txt", now - std::chrono::hours(48));

  auto cache = make_cache();
  auto invalid = cache.download("nonsense", "f", "", std::nullopt);  // the cleanup runs even so
  ASSERT_FALSE(invalid);
  EXPECT_FALSE(fs::exists(root / "stale"));
  EXPECT_TRUE(fs::exists(root / "fresh"));
  EXPECT_TRUE(fs::exists(root / "future"));
  EXPECT_TRUE(fs::exists(root / "run-1"));
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "keep"));
  EXPECT_TRUE(fs::exists(root / "plain.txt"));

  // Exactly 24 hours counts as stale; the cleanup runs once per cache.
  desktop::cleanup_stale_media_drag_dirs(root, root / "run-1",
                                         fs::last_write_time(root / "fresh") + std::chrono::hours(24));
  EXPECT_FALSE(fs::exists(root / "fresh"));
}

TEST_F(MediaCacheServerTest, DragsOnlyFilesOfThisRun) {
  auto cache = make_cache();
  // A path that doesn't exist is reported before the run folder is looked at. The next call names
  // an existing file, so there the absent run folder becomes the error.
  auto before = cache.cached_file((dir_.path() / "x").string());
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().message().starts_with("cached_file_unavailable:"));
  std::ofstream(dir_.path() / "elsewhere.txt") << "x";
  auto no_run = cache.cached_file((dir_.path() / "elsewhere.txt").string());
  ASSERT_FALSE(no_run);
  EXPECT_TRUE(no_run.error().message().starts_with("cache_unavailable:")) << no_run.error().message();

  serve(50, {{"body", "drag me"}});
  auto path = cache.download(media_url(50), "d.txt", "", std::nullopt);
  ASSERT_TRUE(path);
  const fs::path item = fs::path(*path).parent_path();
  // Paths are resolved before they are compared, so a detour through ".." still reaches the file.
  // "D.TXT" doesn't exist on a case-sensitive file system and is reported as unavailable, whereas
  // an existing file outside the run, or a folder within it, is invalid.
  const struct {
    std::string input;
    const char* answer;  // "" for the file itself
  } cases[] = {
      {*path, ""},
      {(item / ".." / item.filename() / "d.txt").string(), ""},
      {(item / "D.TXT").string(), "cached_file_unavailable:"},
      {(dir_.path() / "elsewhere.txt").string(), "invalid_cached_file"},
      {item.string(), "invalid_cached_file"},
      {cache.run_folder().string(), "invalid_cached_file"},
  };
  for (const auto& c : cases) {
    auto r = cache.cached_file(c.input);
    if (std::string(c.answer).empty()) {
      ASSERT_TRUE(r) << c.input << ": " << r.error().text();
      EXPECT_EQ(*r, fs::canonical(*path));
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_TRUE(r.error().message().starts_with(c.answer)) << c.input << ": " << r.error().message();
    }
  }
}

}  // namespace
}  // namespace tovik
