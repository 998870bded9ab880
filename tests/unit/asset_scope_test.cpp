/*
 * Builds a small folder tree under /tmp for each fixture test and asks scoped_asset_path whether
 * paths in it may be served. Most questions go through check(), which fixes the home folder and
 * the application's own configured patterns; the later fixture tests pass another home or their
 * own patterns instead. A served file comes back as its real path with links and dots resolved, a
 * refused one as an error. The last test touches no files and covers the step from a URL path to a
 * file name.
 */
#include "shell/asset_scope.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "context/app_config.h"

namespace tovik::shell {
namespace {

namespace fs = std::filesystem;

const context::AssetProtocolScope& configured_scope() {
  // Built on the first call and shared by the tests after it. It is an object rather than a
  // reference, because the application context it is taken from is a temporary that ends with this
  // statement.
  static const context::AssetProtocolScope scope =
      context::build_application_context(nullptr).config.security.asset_protocol_scope;
  return scope;
}

void touch(const fs::path& p) {
  // An ofstream does not create folders and would fail without a sound, so the parents come first.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A home folder with the three cache folders, a file directly in ".vantor" and one outside it.
class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
    // root_ can be set only after the call.
    char tmpl[] = "/tmp/tovik-asset-scope-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    vantor_ = home_ / ".vantor";
    touch(vantor_ / "image_cache" / "a.png");
    touch(vantor_ / "document_cache" / "sub" / "deep" / "b.pdf");
    touch(vantor_ / "audio_cache" / "c.wav");
    touch(vantor_ / "direct.png");
    touch(home_ / "secret.txt");
    touch(root_ / "elsewhere" / "d.png");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the links made by the
  // tests cannot lead it out of the tree.
  void TearDown() override { fs::remove_all(root_); }

  Result<fs::path> check(const fs::path& file) const {
    return scoped_asset_path(file.string(), home_, configured_scope());
  }

  fs::path root_, home_, vantor_;
};

TEST_F(AssetScope, FilesAtAnyDepthBelowEachCacheFolderAreServed) {
  for (const fs::path& f : {vantor_ / "image_cache" / "a.png", vantor_ / "document_cache" / "sub" / "deep" / "b.pdf",
                            vantor_ / "audio_cache" / "c.wav"}) {
    auto r = check(f);
    ASSERT_TRUE(r.has_value()) << f;
    // The expectation is made canonical too, since the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(*r, fs::canonical(f));
  }
}

TEST_F(AssetScope, EverythingElseIsRefused) {
  // Both links lie inside allowed folders and point outside them. Their names alone would match
  // the patterns, so the refusal has to come from resolving them.
  fs::create_symlink(home_ / "secret.txt", vantor_ / "image_cache" / "link.png");
  fs::create_directory_symlink(root_ / "elsewhere", vantor_ / "audio_cache" / "linked-folder");
  const fs::path refused[] = {
      vantor_ / "direct.png",                                // directly in the parent
      home_ / "secret.txt",                                  // elsewhere in the home folder
      root_ / "elsewhere" / "d.png",                         // outside the home folder
      vantor_ / "image_cache",                               // the folder itself
      vantor_ / "image_cache" / ".." / "direct.png",         // ".." escape
      vantor_ / "image_cache" / ".." / ".." / "secret.txt",  // ".." escape, further up
      vantor_ / "image_cache" / "missing" / ".." / ".." / "direct.png",
      vantor_ / "image_cache" / "link.png",                        // a link pointing outside
      vantor_ / "audio_cache" / "linked-folder" / "d.png",         // through a linked folder
      vantor_ / "image_cache_other" / "a.png",                     // a sibling with the folder's name as prefix
      fs::path("relative") / ".vantor" / "image_cache" / "a.png",  // not absolute
  };
  for (const auto& f : refused) {
    auto r = check(f);
    ASSERT_FALSE(r.has_value()) << f;
    // The message repeats the path as it was asked for, with its ".." parts and link names
    // unresolved.
    EXPECT_EQ(r.error().text(), "asset protocol not configured to allow the path: " + f.string());
  }
}

TEST_F(AssetScope, LinksAndDotsThatStayInsideAreServedAsTheirTarget) {
  fs::create_symlink(vantor_ / "audio_cache" / "c.wav", vantor_ / "image_cache" / "to-audio.wav");
  auto r = check(vantor_ / "image_cache" / "to-audio.wav");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, fs::canonical(vantor_ / "audio_cache" / "c.wav"));
  // This path steps out of image_cache and back in; what counts is where it ends.
  r = check(vantor_ / "image_cache" / "." / ".." / "image_cache" / "a.png");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, fs::canonical(vantor_ / "image_cache" / "a.png"));
  // A missing file inside the scope passes the scope; opening it is what fails.
  EXPECT_TRUE(check(vantor_ / "image_cache" / "not-yet.png").has_value());
}

TEST_F(AssetScope, HomeIsTheFolderGivenAtEachRequest) {
  // A home reached through a link matches files named by their real path, and the other way round.
  fs::create_directory_symlink(home_, root_ / "home-link");
  EXPECT_TRUE(scoped_asset_path((home_ / ".vantor/image_cache/a.png").string(), root_ / "home-link", configured_scope())
                  .has_value());
  EXPECT_TRUE(scoped_asset_path((root_ / "home-link/.vantor/image_cache/a.png").string(), home_, configured_scope())
                  .has_value());
  // Another home: the same file is now outside.
  EXPECT_FALSE(
      scoped_asset_path((home_ / ".vantor/image_cache/a.png").string(), root_ / "elsewhere", configured_scope())
          .has_value());
  // An empty home refuses a file that the real home would allow.
  EXPECT_FALSE(
      scoped_asset_path((home_ / ".vantor/image_cache/a.png").string(), fs::path(), configured_scope()).has_value());
}

TEST_F(AssetScope, DenyPatternsWinAndUnknownWildcardsMatchNothing) {
  context::AssetProtocolScope scope{{"$HOME/.vantor/**", "$HOME/*.txt", "$OTHER/x/**"},
                                    {"$HOME/.vantor/audio_cache/**"}};
  EXPECT_TRUE(scoped_asset_path((vantor_ / "direct.png").string(), home_, scope).has_value());
  EXPECT_FALSE(scoped_asset_path((vantor_ / "audio_cache/c.wav").string(), home_, scope).has_value());
  EXPECT_FALSE(scoped_asset_path((home_ / "secret.txt").string(), home_, scope).has_value());
  // A pattern without wildcards has to equal the whole path; a longer name with the same beginning
  // does not match.
  context::AssetProtocolScope exact{{"$HOME/secret.txt"}, {}};
  EXPECT_TRUE(scoped_asset_path((home_ / "secret.txt").string(), home_, exact).has_value());
  EXPECT_FALSE(scoped_asset_path((home_ / "secret.txt.bak").string(), home_, exact).has_value());
}

TEST(AssetRequestFile, TheUrlPathNamesTheFile) {
  // The encoded form holds a whole absolute path after the URL's own slash, yet the result starts
  // with one slash, as it does for the plain form below.
  EXPECT_EQ(asset_request_file("/%2Fhome%2Fu%2F.vantor%2Fimage_cache%2Fa%20b.png"),
            "/home/u/.vantor/image_cache/a b.png");
  EXPECT_EQ(asset_request_file("/home/u/a.png"), "/home/u/a.png");
  EXPECT_EQ(asset_request_file("/home/u/%E4%BD%A0.png"), "/home/u/\xE4\xBD\xA0.png");
  // An escape cut short by the end of the text is kept as it is.
  EXPECT_EQ(asset_request_file("/a%2"), "/a%2");
}

}  // namespace
}  // namespace tovik::shell
