// Saving media to a chosen path, against the update host's fixture on a free loopback port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/media_download.h"
#include "support/child_io.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"

namespace tovik {
namespace {
namespace fs = std::filesystem;

// Fetches media from a scripted host with download_media_to_path and checks what is on the disk
// afterwards. Each test registers answers by path through serve, runs a table of destinations or
// URLs, and reads the files back with read_whole. names_in then compares whole folder listings,
// which reveals temporary files left behind. Successes cover path clean-up, links, file modes and
// proxies; failures must leave an existing file as it was, and their message prefix tells which
// step failed.
std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Nothing but the named files in folder (no temporary left beside them).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the expected lists have to be written in byte
  // order. Folders and links count as entries too, but subfolders aren't entered.
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a new folder and server. The port isn't fixed, so URLs have to be built from
// server_.url().
class MediaDownloadTest : public ::testing::Test {
 protected:
  void serve(const std::string& path, nlohmann::json r) {
    r["op"] = "route";
    r["path"] = path;
    server_.control(r);
  }
  testing::TempDir dir_;
  testing::ScriptedServer server_{"update_server.py", "media host"};
};

TEST_F(MediaDownloadTest, WritesTheBodyWhereThePathSays) {
  testing::ScopedEnv env;
  // The tilde expands to the temporary folder, which keeps the "~" cases out of the real home
  // directory.
  env.set("HOME", dir_.path().string());
  serve("/a.png", {{"body", "PNGDATA"}});
  serve("/empty", {{"body", ""}});
  // Blanks around the destination go first, then the quotes. The tilde is expanded before "/" and
  // before "\\" alike, and absent folders such as Pictures/new/deep are created. An empty body is
  // a success here and gives an empty file, whereas the media cache answers it with "empty_media".
  const struct {
    std::string dest;
    fs::path written;
    const char* route;
    const char* body;
  } cases[] = {
      {"  \"" + (dir_.path() / "quoted.png").string() + "\"  ", dir_.path() / "quoted.png", "/a.png", "PNGDATA"},
      {"~/Pictures/new/deep/home.png", dir_.path() / "Pictures/new/deep/home.png", "/a.png", "PNGDATA"},
      {"~\\back.png", dir_.path() / "back.png", "/a.png", "PNGDATA"},
      {(dir_.path() / "empty.bin").string(), dir_.path() / "empty.bin", "/empty", ""},
  };
  for (const auto& c : cases) {
    auto r = desktop::download_media_to_path(server_.url() + c.route, c.dest);
    ASSERT_TRUE(r) << c.dest << ": " << r.error().text();
    EXPECT_EQ(read_whole(c.written), c.body) << c.dest;
  }
  // The redirect is followed.
  serve("/moved", {{"status", 302}, {"location", server_.url() + "/a.png"}});
  ASSERT_TRUE(desktop::download_media_to_path(server_.url() + "/moved", (dir_.path() / "moved.png").string()));
  EXPECT_EQ(read_whole(dir_.path() / "moved.png"), "PNGDATA");
}

TEST_F(MediaDownloadTest, ALinkStaysALinkAndAFileKeepsItsMode) {
  serve("/a.png", {{"body", "PNGDATA"}});
  const fs::path real = dir_.path() / "real";
  fs::create_directories(real);
  std::ofstream(real / "target.png") << "old";
  fs::permissions(real / "target.png", fs::perms(0640));
  std::ofstream(dir_.path() / "plain.png") << "old";
  fs::permissions(dir_.path() / "plain.png", fs::perms(0600));
  fs::create_symlink(real / "target.png", dir_.path() / "absolute-link.png");
  // A relative target counts from the folder of the link, not from the working directory of the
  // process, so this one must lead to the same file as the absolute link.
  fs::create_symlink("real/target.png", dir_.path() / "relative-link.png");
  // The target doesn't exist yet: the download has to create real/new.png through the link.
  fs::create_symlink("real/new.png", dir_.path() / "dangling-link.png");
  const struct {
    const char* dest;
    fs::path written;
    unsigned mode;  // 0: the mode a new file gets
  } cases[] = {
      {"absolute-link.png", real / "target.png", 0640},
      {"relative-link.png", real / "target.png", 0640},
      {"dangling-link.png", real / "new.png", 0},
      {"plain.png", dir_.path() / "plain.png", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto r = desktop::download_media_to_path(server_.url() + "/a.png", (dir_.path() / c.dest).string());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(read_whole(c.written), "PNGDATA");
    // Renaming a finished file over the link would replace the link itself, so its target has to
    // be the file that is replaced. "plain.png" is its own target and skips this check.
    if (c.written != dir_.path() / c.dest) {
      EXPECT_TRUE(fs::is_symlink(dir_.path() / c.dest));
    }
    if (c.mode != 0) {
      EXPECT_EQ(static_cast<unsigned>(fs::status(c.written).permissions()), c.mode);
    }
    // Two links share target.png, so the old text is put back; otherwise the second could pass on
    // what the first one wrote. Writing to an existing file leaves its mode alone.
    std::ofstream(c.written) << "old";
  }
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"absolute-link.png", "dangling-link.png", "plain.png",
                                                             "real", "relative-link.png"}));
  EXPECT_EQ(names_in(real), (std::vector<std::string>{"new.png", "target.png"}));

  // A name of 255 bytes, the longest there is: written new, then replaced.
  std::string cjk;
  // 85 characters of 3 bytes make exactly 255 bytes. A temporary name formed by adding anything to
  // this one would be too long for the file system.
  for (int i = 0; i < 85; ++i) cjk += "\u5716";
  for (int round = 0; round < 2; ++round) {
    auto r = desktop::download_media_to_path(server_.url() + "/a.png", (real / cjk).string());
    ASSERT_TRUE(r) << round << ": " << r.error().text();
    EXPECT_EQ(read_whole(real / cjk), "PNGDATA");
  }
  // The long name sorts last because its first UTF-8 byte is above the ASCII range and strings
  // compare bytes as unsigned.
  EXPECT_EQ(names_in(real), (std::vector<std::string>{"new.png", "target.png", cjk}));
}

TEST_F(MediaDownloadTest, AFailureKeepsTheOldFileWhole) {
  const fs::path dest = dir_.path() / "keep.png";
  std::ofstream(dest) << "old content";
  // The body breaks off after "new ", 4 of its 19 bytes, when the status has already been received
  // as good. Writing straight into the destination would leave those bytes in place of the old
  // content.
  serve("/cut", {{"body", "new content, longer"}, {"mode", "cut"}, {"cut_at", 4}});
  // The prefix separates failures before the body ("download media: ") from one while it is read
  // ("read media body: "). "/missing" has no route and gives the 404. A file: URL is refused as a
  // download error, so a local file can't be copied this way.
  const struct {
    std::string url;
    const char* prefix;
  } cases[] = {
      {server_.url() + "/missing", "download media: HTTP 404 Not Found"},
      {server_.url() + "/cut", "read media body: "},
      {"http://127.0.0.1:1/none", "download media: "},
      {"file:///etc/hostname", "download media: "},
  };
  for (const auto& c : cases) {
    auto r = desktop::download_media_to_path(c.url, dest.string());
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.url << ": " << r.error().message();
    EXPECT_EQ(read_whole(dest), "old content") << c.url;
    // The listing must hold the old file alone: a temporary file has to be removed on each of
    // these failures.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"keep.png"}) << c.url;
  }
  // A 404 writes nothing, not even the folders.
  ASSERT_FALSE(desktop::download_media_to_path(server_.url() + "/missing", (dir_.path() / "no/such.png").string()));
  EXPECT_FALSE(fs::exists(dir_.path() / "no"));
}

TEST_F(MediaDownloadTest, RefusesDestinationsThatCannotBeFiles) {
  serve("/a.png", {{"body", "PNGDATA"}});
  std::ofstream(dir_.path() / "file") << "x";
  // A folder and an empty path fail when the file is written. In the last case "file" is a regular
  // file, so it can't serve as the folder for below.png and the failure comes earlier, at the
  // folder step.
  const struct {
    std::string dest;
    const char* prefix;
  } cases[] = {
      {dir_.path().string(), "write media file: Is a directory"},
      {"", "write media file: No such file or directory"},
      {(dir_.path() / "file" / "below.png").string(), "create dest dir: "},
  };
  for (const auto& c : cases) {
    auto r = desktop::download_media_to_path(server_.url() + "/a.png", c.dest);
    ASSERT_FALSE(r) << c.dest;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.dest << ": " << r.error().message();
  }
  // The media itself was available each time, so this also shows that no temporary file stays
  // behind when only the destination is at fault.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"file"});
}

// The proxy list that the command gets with the system proxy decides, not the process environment: a host that
// only the proxy knows is reached through it, the exclusions go direct, and an empty list goes direct although the
// environment names a proxy that refuses every connection.
TEST_F(MediaDownloadTest, GoesThroughTheProxyTheListNames) {
  testing::ScopedEnv env;
  env.set("http_proxy", "http://127.0.0.1:1");
  serve("/a.png", {{"body", "PNGDATA"}});
  const std::string dead = "http://127.0.0.1:1";
  // The name media.invalid can't resolve, since .invalid is reserved, so those rows succeed only
  // if the fixture is asked as a proxy. The direct rows work the other way round: they list a
  // proxy that refuses, or none at all, and succeed only if it is left out. A value of blanks
  // counts as unset, which lets the lower-case name take over.
  const struct {
    const char* name;
    std::string url;
    net::ProxyEnv proxy_env;
  } cases[] = {
      {"through the proxy", "http://media.invalid/a.png", {{"HTTP_PROXY", server_.url()}}},
      {"lower-case name, blank upper-case one",
       "http://media.invalid/a.png",
       {{"HTTP_PROXY", "  "}, {"http_proxy", server_.url()}}},
      {"ALL_PROXY when no scheme proxy", "http://media.invalid/a.png", {{"ALL_PROXY", server_.url()}}},
      {"excluded host goes direct", server_.url() + "/a.png", {{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}},
      {"an https proxy is not for http", server_.url() + "/a.png", {{"HTTPS_PROXY", dead}}},
      {"empty list: direct", server_.url() + "/a.png", {}},
  };
  for (const auto& c : cases) {
    desktop::MediaDownloadSettings settings;
    settings.limits.proxy_env = c.proxy_env;
    const fs::path dest = dir_.path() / "proxied.png";
    // Without this, a file from the row before could satisfy the check of a row that wrote
    // nothing.
    fs::remove(dest);
    auto r = desktop::download_media_to_path(c.url, dest.string(), settings);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(read_whole(dest), "PNGDATA") << c.name;
  }
  // A proxy that refuses: the request fails as a request error.
  desktop::MediaDownloadSettings settings;
  // The same refusing proxy, now with no exclusion and for the right scheme, must make the request
  // fail. This shows that the direct rows above passed by going round the proxy.
  settings.limits.proxy_env = net::ProxyEnv{{"HTTP_PROXY", dead}};
  auto r = desktop::download_media_to_path(server_.url() + "/a.png", (dir_.path() / "none.png").string(), settings);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("download media: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(dir_.path() / "none.png"));
}

}  // namespace
}  // namespace tovik
