/*
 * Checks a table of compressed web files, generated at build time, against the folder it was
 * generated from. A key is hashed with SipHash, the hash picks a displacement and through it one
 * entry, and the entry's own key must match before its Brotli stream is decoded. Requests add a
 * layer on top: a path becomes a list of candidate keys, and the first one that decodes is served
 * with its content type and, for pages, the script and style hashes for the content security
 * policy. The hash function is tested first, on its own, because the lookups rest on it. Tests
 * that need a different table alter a copy and leave the shared fixture as it is.
 */
#include "context/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/siphash.h"

namespace tovik::testing {
// Generated at build time from tests/fixtures/web_assets by the same generator as the application's table.
const context::EmbeddedAssetTable& fixture_asset_table();
}  // namespace tovik::testing

namespace tovik::context {
namespace {

namespace fs = std::filesystem;

// Takes two digits per byte, so "310e" gives the bytes 0x31 and 0x0e. The bound i + 1 < size
// leaves out an odd last digit instead of reading past the end.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Lowest byte first whatever the host's byte order, which is how SipHash writes its output:
// 0x0706050403020100 becomes the bytes 00, 01, ..., 07.
std::string le_bytes(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// The message of the reference vectors: the bytes 0, 1, ..., n - 1.
std::string counting(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}

// The reference key bytes read as two little-endian words: byte 00 is the lowest of the first word
// and byte 08 the lowest of the second.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

// The published SipHash-2-4 vectors (64-bit output), key 00..0f, message 00..(n-1), output bytes as written.
constexpr const char* kSip64Vectors[64] = {
    "310e0edd47db6f72", "fd67dc93c539f874", "5a4fa9d909806c0d", "2d7efbd796666785", "b7877127e09427cf",
    "8da699cd64557618", "cee3fe586e46c9cb", "37d1018bf50002ab", "6224939a79f5f593", "b0e4a90bdf82009e",
    "f3b9dd94c5bb5d7a", "a7ad6b22462fb3f4", "fbe50e86bc8f1e75", "903d84c02756ea14", "eef27a8e90ca23f7",
    "e545be4961ca29a1", "db9bc2577fcc2a3f", "9447be2cf5e99a69", "9cd38d96f0b3c14b", "bd6179a71dc96dbb",
    "98eea21af25cd6be", "c7673b2eb0cbf2d0", "883ea3e395675393", "c8ce5ccd8c030ca8", "94af49f6c650adb8",
    "eab8858ade92e1bc", "f315bb5bb835d817", "adcf6b0763612e2f", "a5c91da7acaa4dde", "716595876650a2a6",
    "28ef495c53a387ad", "42c341d8fa92d832", "ce7cf2722f512771", "e37859f94623f3a7", "381205bb1ab0e012",
    "ae97a10fd434e015", "b4a31508beff4d31", "81396229f0907902", "4d0cf49ee5d4dcca", "5c73336a76d8bf9a",
    "d0a704536ba93e0e", "925958fcd6420cad", "a915c29bc8067318", "952b79f3bc0aa6d4", "f21df2e41d4535f9",
    "87577519048f53a9", "10a56cf5dfcd9adb", "eb75095ccd986cd0", "51a9cb9ecba312e6", "96afadfc2ce666c7",
    "72fe52975a4364ee", "5a1645b276d592a1", "b274cb8ebf87870a", "6f9bb4203de7b381", "eaecb2a30b22a87f",
    "9924a43cc1315724", "bd838d3aafbf8db7", "0b1a2a3265d51aea", "135079a3231ce660", "932b2846e4d70666",
    "e1915f5cb1eca46c", "f325965ca16d629f", "575ff28e60381be5", "724506eb4c328a95",
};

// The published SipHash-2-4 vectors with the 128-bit output.
constexpr const char* kSip128Vectors[16] = {
    "a3817f04ba25a8e66df67214c7550293", "da87c1d86b99af44347659119b22fc45", "8177228da4a45dc7fca38bdef60affe4",
    "9c70b60c5267a94e5f33b6b02985ed51", "f88164c12d9c8faf7d0f6e7c7bcd5579", "1368875980776f8854527a07690e9627",
    "14eeca338b208613485ea0308fd7a15e", "a1f1ebbed8dbc153c0b84aa61ff08239", "3b62a9ba6258f5610f83e264f31497b4",
    "264499060ad9baabc47f8b02bb6d71ed", "00110dc378146956c95447d3f3d0fbba", "0151c568386b6677a2b4dc6f81e5dc18",
    "d626b266905ef35882634df68532c125", "9869e247e9c08b10d029934fc4b952f7", "31fcefac66d7de9c7ec7485fe4494902",
    "5493e99933b0a8117e08ec0f97cfc3d9",
};

TEST(SipHash, MatchesThePublishedSipHash24Vectors) {
  // Row n belongs to the message of n bytes, so the row index doubles as the length. The range
  // covers the empty message, whole 8-byte blocks and every possible remainder.
  for (std::size_t n = 0; n < 64; ++n) {
    EXPECT_EQ(le_bytes(core::siphash64<2, 4>(kRefK0, kRefK1, counting(n))), hex_bytes(kSip64Vectors[n]))
        << "64-bit, length " << n;
  }
  for (std::size_t n = 0; n < 16; ++n) {
    const auto h = core::siphash128<2, 4>(kRefK0, kRefK1, counting(n));
    // The 128-bit result is two words, each written lowest byte first, with h1 ahead of h2.
    EXPECT_EQ(le_bytes(h.h1) + le_bytes(h.h2), hex_bytes(kSip128Vectors[n])) << "128-bit, length " << n;
  }
}

// An independent SipHash with the given rounds: OpenSSL's MAC, which takes the round counts as parameters.
std::string openssl_siphash(int c, int d, std::size_t size, std::uint64_t k0, std::uint64_t k1,
                            const std::string& msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The parameter array stores the addresses of these variables and of size, not their values, so
  // they must stay alive until EVP_MAC_init has read them.
  unsigned int c_rounds = static_cast<unsigned int>(c), d_rounds = static_cast<unsigned int>(d);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL takes the key as 16 bytes, which are k0 and then k1 in little-endian form.
  const std::string key = le_bytes(k0) + le_bytes(k1);
  std::string out(size, '\0');
  std::size_t len = 0;
  // The calls must run in this order, and the chain stops at the first failure. Both objects are
  // freed afterwards on either outcome.
  const bool ok = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1 &&
                  EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // The failure text has 14 characters and a digest here has 8 or 16, so a failed call can never
  // compare equal to a result.
  return ok && len == size ? out : std::string("openssl failed");
}

TEST(SipHash, OtherRoundCountsAgreeWithAnIndependentImplementation) {
  // The fixed seed gives the same keys and messages on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  // The lengths sit on and next to multiples of the 8-byte block, where the handling of the last
  // partial block changes.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 200u}) {
    std::string msg;
    for (std::size_t i = 0; i < n; ++i) msg.push_back(static_cast<char>(rng()));
    const std::uint64_t k0 = rng(), k1 = rng();
    const auto h13 = core::siphash128<1, 3>(k0, k1, msg);
    EXPECT_EQ(le_bytes(h13.h1) + le_bytes(h13.h2), openssl_siphash(1, 3, 16, k0, k1, msg)) << "1-3, length " << n;
    EXPECT_EQ(le_bytes(core::siphash64<1, 3>(k0, k1, msg)), openssl_siphash(1, 3, 8, k0, k1, msg)) << n;
    EXPECT_EQ(le_bytes(core::siphash64<4, 8>(k0, k1, msg)), openssl_siphash(4, 8, 8, k0, k1, msg)) << n;
  }
}

std::string read_file(const fs::path& p) {
  // Binary mode and stream iterators keep every byte, including zeros and line ends; images and
  // video would not survive a text read.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder the fixture table was generated from.
fs::path fixture_dir() { return TOVIK_WEB_ASSET_FIXTURES; }

// Every file of the fixture folder by key.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  // Keys are the paths relative to the folder, with forward slashes on every platform and a slash
  // in front, so assets/empty.txt becomes "/assets/empty.txt".
  for (const auto& e : fs::recursive_directory_iterator(fixture_dir()))
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), fixture_dir()).generic_string()] = read_file(e.path());
  return files;
}

const EmbeddedAssets& fixture() {
  // One instance, built on first use and shared by the tests that read the unaltered table.
  static const EmbeddedAssets assets(testing::fixture_asset_table());
  return assets;
}

// Reads the window size from the first byte of a Brotli stream. A clear lowest bit means 16.
// Otherwise bits 1 to 3 are added to 17 if they are not zero, and only when they are zero do bits
// 4 to 6 count. A stream with 22 window bits therefore has 5 in bits 1 to 3, which makes its low
// four bits 1011. An empty stream makes at() throw.
int declared_window_bits(std::string_view stream) {
  const auto b = static_cast<unsigned char>(stream.at(0));
  if ((b & 1) == 0) return 16;
  if (((b >> 1) & 7) != 0) return 17 + ((b >> 1) & 7);
  return ((b >> 4) & 7) ? 8 + ((b >> 4) & 7) : 17;
}

TEST(EmbeddedAssetTable, EveryFileIsAKeyThatDecodesIntact) {
  const auto files = fixture_files();
  ASSERT_GE(files.size(), 10u);
  const auto& table = testing::fixture_asset_table();
  // One displacement for every five files, rounded up: 10 files need 2, and 11 need 3.
  EXPECT_EQ(table.assets.displacements.size(), (files.size() + 4) / 5);

  const auto listed = fixture().list_assets();
  ASSERT_EQ(listed.size(), files.size());
  // The sizes are equal, each listed key is a file, and each key leads back to its own position.
  // Together this proves that no file is missing and none is listed twice, since a repeated key
  // could not select two entries.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& [key, stored] = listed[i];
    SCOPED_TRACE(std::string(key));
    ASSERT_TRUE(files.contains(std::string(key)));
    // Each key sits at the one entry its hash selects, and its bytes are listed as stored.
    EXPECT_EQ(find_entry(table.assets, key), &table.assets.entries[i]);
    // Comparing addresses instead of contents shows that the listing hands out the table's own
    // bytes and not a copy.
    EXPECT_EQ(stored.data(), table.assets.entries[i].stored.data());
    EXPECT_EQ(declared_window_bits(stored), 22);
    EXPECT_EQ(brotli_decode(stored), files.at(std::string(key)));
    EXPECT_EQ(fixture().lookup_asset(key), files.at(std::string(key)));
  }
}

// The key is written in decoded form, so "%20" in a request stands beside a blank in the key.
struct Served {
  const char* request;
  const char* key;  // the file expected
  const char* type;
};

TEST(EmbeddedAssetTable, RequestPathsResolveToTheirFileOrTheIndexPage) {
  const auto files = fixture_files();
  // The fixture also holds /guide/index.html, yet "/guide" and "/guide/" give /guide.html, because
  // the ".html" candidate is tried first. A missing .png is answered with the index page as
  // text/html: the type belongs to the file that was found, not to the name that was asked for.
  const Served cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/tray-menu", "/index.html", "text/html"},
      {"/pet-overlay", "/index.html", "text/html"},
      {"/assets/missing-a1b2c3d4.png", "/index.html", "text/html"},
      {"/Assets/logo-Ab3dE5gH.svg", "/index.html", "text/html"},  // keys are case-sensitive
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"/guide", "/guide.html", "text/html"},
      {"/guide/", "/guide.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/logo-Ab3dE5gH.svg", "/assets/logo-Ab3dE5gH.svg", "image/svg+xml"},
      {"/assets//./logo-Ab3dE5gH.svg", "/assets/logo-Ab3dE5gH.svg", "image/svg+xml"},
      {"/assets/hello%20world-Cc5Dd6Ee.svg", "/assets/hello world-Cc5Dd6Ee.svg", "image/svg+xml"},
      {"/assets/caf%C3%A9-Gg9Hh0Ii.svg", "/assets/café-Gg9Hh0Ii.svg", "image/svg+xml"},
      {"/assets/app-Fx1a2B3c.js", "/assets/app-Fx1a2B3c.js", "text/javascript"},
      {"/assets/table-Jj1Kk2Ll.js", "/assets/table-Jj1Kk2Ll.js", "text/javascript"},
      {"/assets/style-Q9w8E7r6.css", "/assets/style-Q9w8E7r6.css", "text/css"},
      {"/assets/pixel-Zz9Yy8Xx.png", "/assets/pixel-Zz9Yy8Xx.png", "image/png"},
      {"/assets/spin-Kk1Ll2Mm.gif", "/assets/spin-Kk1Ll2Mm.gif", "image/gif"},
      {"/assets/clip-Nn3Oo4Pp.mp4", "/assets/clip-Nn3Oo4Pp.mp4", "video/mp4"},
      {"/assets/empty.txt", "/assets/empty.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto served = fixture().get(c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body, files.at(c.key));
    EXPECT_EQ(served->mime_type, c.type);
    // No policy is set on the result, not even for pages; get() reports a page's hashes in
    // csp_hashes.
    EXPECT_FALSE(served->csp.has_value());
  }
}

TEST(EmbeddedAssetTable, ContentTypeFollowsTheLeadingBytesBeforeTheExtension) {
  // Name and contents disagree in the first two checks, and the contents win.
  EXPECT_EQ(content_type("/a.png", "GIF89a..."), "image/gif");
  EXPECT_EQ(content_type("/a.gif", "\x89PNG\r\n\x1a\n...."), "image/png");
  // An MP4 file has a four-byte length before "ftyp". The zero bytes would end a C string, hence
  // the explicit length of 4 + 8 = 12. The literal is split because "\x18f" would be read as one
  // longer hex escape.
  EXPECT_EQ(content_type("/clip", std::string_view("\0\0\0\x18"
                                                   "ftypisom",
                                                   12)),
            "video/mp4");
  // The contents are not recognised here, so the extension decides, and its case does not matter.
  EXPECT_EQ(content_type("/a.SVG", "<svg/>"), "image/svg+xml");
  EXPECT_EQ(content_type("/a.unknown", "?"), "application/octet-stream");
  // The dot belongs to the folder name and does not count as an extension.
  EXPECT_EQ(content_type("/assets.d/noext", "x"), "application/octet-stream");
}

TEST(EmbeddedAssetTable, RequestKeysFollowTheFallbackOrder) {
  using V = std::vector<std::string>;
  // The trailing slash goes first, then the path is tried as it is, with ".html" and as a folder,
  // and the index page comes last.
  EXPECT_EQ(request_keys("/a/b/"), (V{"/a/b", "/a/b.html", "/a/b/index.html", "/index.html"}));
  // The root is the index page already, so the index page is not added again at the end and the
  // list has three keys instead of four.
  EXPECT_EQ(request_keys("/"), (V{"/index.html", "/index.html.html", "/index.html/index.html"}));
  EXPECT_EQ(request_keys("/a%2Fb"), (V{"/a/b", "/a/b.html", "/a/b/index.html", "/index.html"}));
  // Invalid UTF-8 after decoding becomes U+FFFD; a lone "%" stays as it is.
  EXPECT_EQ(request_keys("/x%FFy%").front(), "/x\xEF\xBF\xBDy%");
  // A three-byte sequence cut off after two bytes becomes one replacement character, not two.
  EXPECT_EQ(request_keys("/%E2%82").front(), "/\xEF\xBF\xBD");
  EXPECT_EQ(request_keys("/%C3%A9").front(), "/\xC3\xA9");
  // Paths with nothing to decode take a shorter way to the same keys; empty and "." components still drop out.
  for (const auto& [path, first] : std::vector<std::pair<std::string, std::string>>{{"/index.html", "/index.html"},
                                                                                    {"/a//b", "/a/b"},
                                                                                    {"//a", "/a"},
                                                                                    {"/./a/.", "/a"},
                                                                                    {"a/b", "/a/b"},
                                                                                    {"", "/index.html"},
                                                                                    {"/.", "/"},
                                                                                    {"/a/./b/", "/a/b"},
                                                                                    {"/x\xFFy", "/x\xEF\xBF\xBDy"}}) {
    // The row for "/." gives "/" and not the index page: the swap to "/index.html" applies to a
    // path that is empty or "/" as it arrives, not to one that shrinks to "/" when its components
    // drop out.
    EXPECT_EQ(request_keys(path).front(), first) << path;
  }
  EXPECT_EQ(request_keys("/index.html"), (V{"/index.html", "/index.html.html", "/index.html/index.html"}));
}

TEST(EmbeddedAssetTable, AKeyThatLandsOnAnotherKeysEntryIsAbsent) {
  const auto& map = testing::fixture_asset_table().assets;
  const AssetEntry* index = find_entry(map, "/index.html");
  ASSERT_NE(index, nullptr);
  // Find names that are not keys but hash onto the index page's entry.
  int found = 0;
  // The search ends at the third hit; the upper limit keeps it finite if the hash never lands on
  // that entry, and the count below then fails.
  for (int i = 0; i < 100000 && found < 3; ++i) {
    const std::string name = "/not-a-key-" + std::to_string(i);
    // These steps repeat the lookup up to the key comparison: g picks the displacement, and
    // displaced_index turns the hashes and that displacement into a position.
    const auto h = key_hashes(name, map.hash_key);
    const auto& d = map.displacements[h.g % map.displacements.size()];
    if (&map.entries[displaced_index(h, d, map.entries.size())] != index) continue;
    ++found;
    // The position holds a real entry, so a null result can only come from comparing the keys.
    // Without that comparison an unknown name would be answered with the index page.
    EXPECT_EQ(find_entry(map, name), nullptr);
    EXPECT_FALSE(fixture().lookup_asset(name).has_value()) << name;
  }
  EXPECT_EQ(found, 3);
  // lookup_asset takes a key exactly as given. The trailing slash, the missing leading slash and
  // the other case are not smoothed over, as some of them are for a request path.
  for (const char* near : {"/index.htm", "/index.html ", "/Index.html", "index.html", "/index.html/"})
    EXPECT_FALSE(fixture().lookup_asset(near).has_value()) << near;
}

// The fixture table with some entries' stored bytes replaced.
struct AlteredTable {
  // The table refers to the entries and streams held here, so this object must outlive whatever
  // uses its table, and a copy of it would still refer to the original's storage.
  std::vector<AssetEntry> entries;
  std::vector<std::string> streams;
  EmbeddedAssetTable table;

  explicit AlteredTable(const std::map<std::string, std::string, std::less<>>& replace) {
    table = testing::fixture_asset_table();
    // The entries point into these strings. Growing the vector would move them, and a short
    // string, such as the one-byte stream in the damage test, carries its bytes along and leaves
    // the entry dangling. A key occurs once in the table, so the reserved size is enough.
    streams.reserve(replace.size());
    for (const auto& e : table.assets.entries) {
      entries.push_back(e);
      if (auto it = replace.find(e.key); it != replace.end()) {
        streams.push_back(it->second);
        entries.back().stored = streams.back();
      }
    }
    // Set after the loop, because the loop still reads the original entries through this member
    // and the vector's storage may move while it grows.
    table.assets.entries = entries;
  }
};

TEST(EmbeddedAssetTable, ADamagedStreamIsAbsentAndResolutionGoesOn) {
  const auto files = fixture_files();
  const auto& original = testing::fixture_asset_table();
  const std::string guide = std::string(find_entry(original.assets, "/guide.html")->stored);
  // Brotli has no checksum, so a changed byte in the middle could still decode, to wrong contents.
  // The second change, in byte 1, falls in the first block's header; byte 0 with the window size
  // stays intact.
  std::string flipped = guide;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  flipped[1] = static_cast<char>(flipped[1] ^ 0xff);

  // The damage covers a stream cut in half, one cut to its first byte, altered bytes, extra bytes
  // after a complete stream, and nothing at all. The fourth shows that a stream must use up all
  // the stored bytes to count as intact.
  for (const std::string& damaged :
       {guide.substr(0, guide.size() / 2), guide.substr(0, 1), flipped, guide + "trailing", std::string()}) {
    AlteredTable altered({{"/guide.html", damaged}});
    EmbeddedAssets assets(altered.table);
    EXPECT_FALSE(assets.lookup_asset("/guide.html").has_value());
    // "/guide" -> "/guide.html" (damaged) -> "/guide/index.html".
    const auto served = assets.get("/guide");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body, files.at("/guide/index.html"));
  }

  // With the index page damaged too, a path that is nowhere has nothing to fall back on.
  const std::string index = std::string(find_entry(original.assets, "/index.html")->stored);
  // The loss of the last byte alone is enough to make the page absent.
  AlteredTable no_index({{"/index.html", index.substr(0, index.size() - 1)}});
  EmbeddedAssets assets(no_index.table);
  EXPECT_FALSE(assets.get("/nowhere").has_value());
  EXPECT_TRUE(assets.get("/guide").has_value());
}

TEST(EmbeddedAssetTable, AnEmptyTableAnswersNothing) {
  // A default table has no displacements, so a lookup has to stop before it takes the hash modulo
  // their number, which would divide by zero.
  EmbeddedAssets empty(EmbeddedAssetTable{});
  EXPECT_FALSE(empty.lookup_asset("/index.html").has_value());
  EXPECT_FALSE(empty.get("/").has_value());
  EXPECT_TRUE(empty.list_assets().empty());
  EXPECT_TRUE(empty.page_csp_hashes("/index.html").empty());
}

// Writes the hash the way a policy names it: the SHA-256 digest in Base64, with a prefix and
// single quotes around it.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // 32 bytes become 44 characters, and EVP_EncodeBlock adds a terminating zero that its return
  // value does not count, so 45 of the 64 bytes are used.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedAssetTable, EveryPageCarriesThePageScriptsHash) {
  const auto files = fixture_files();
  const std::string expected = sha256_source(files.at("/assets/app-Fx1a2B3c.js"));
  // 8 characters for the quote and "sha256-", 44 for the digest and 1 for the closing quote.
  ASSERT_EQ(expected.size(), 53u);
  // "/tray-menu" is no file of its own, but it is answered with the index page and has to carry
  // the same hash.
  for (const char* page : {"/index.html", "/guide.html", "/tray-menu"}) {
    const auto hashes = fixture().page_csp_hashes(page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, CspHash::Kind::Script);
    EXPECT_EQ(hashes[0].source, expected);
  }
  const auto served = fixture().get("/tray-menu");
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(served->csp_hashes.size(), 1u);
  EXPECT_EQ(served->csp_hashes[0].source, expected);
  // The script's own response has no hashes; they go with pages.
  EXPECT_TRUE(fixture().get("/assets/app-Fx1a2B3c.js")->csp_hashes.empty());
}

TEST(EmbeddedAssetTable, APagesOwnHashesFollowTheGlobalOnes) {
  static constexpr CspHash kGlobal[] = {{CspHash::Kind::Script, "'sha256-global'"}};
  static constexpr CspHash kOwn[] = {{CspHash::Kind::Style, "'sha256-own'"}};
  static constexpr PageHashes kPages[] = {{"/index.html", kOwn}};
  static constexpr Displacement kOne[] = {{0, 0}};  // one entry: every key selects it
  // Changing this copy leaves the shared table alone. The arrays above are static, so the
  // references to them stay valid.
  EmbeddedAssetTable table = testing::fixture_asset_table();
  table.global_hashes = kGlobal;
  table.page_hashes = {kOne, kPages, 7};
  EmbeddedAssets assets(table);
  EXPECT_EQ(assets.page_csp_hashes("/index.html"), (std::vector<CspHash>{kGlobal[0], kOwn[0]}));
  // "/guide.html" selects the single entry too, which belongs to "/index.html". The key comparison
  // keeps that page's style hash out, and just the global hash remains.
  EXPECT_EQ(assets.page_csp_hashes("/guide.html"), (std::vector<CspHash>{kGlobal[0]}));
}

TEST(CspWithHashes, HashesJoinTheirDirective) {
  const CspHash script{CspHash::Kind::Script, "'sha256-s'"};
  const CspHash style{CspHash::Kind::Style, "'sha256-c'"};
  struct Case {
    const char* policy;
    std::vector<CspHash> hashes;
    const char* expected;
  };
  // The second case has no script-src or style-src. A new directive replaces default-src for its
  // kind, so it starts with the sources of default-src and then adds the hash; otherwise 'self'
  // and data: would be lost. The third has no default-src to copy, so the hash stands alone. The
  // fourth has no hashes and keeps its spelling, and the last drops surplus blanks and the empty
  // part after the semicolon.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'", {script}, "default-src 'self'; script-src 'self' 'sha256-s'"},
      {"default-src 'self' data:",
       {script, style},
       "default-src 'self' data:; script-src 'self' data: 'sha256-s'; style-src 'self' data: 'sha256-c'"},
      {"img-src *;", {script}, "img-src *; script-src 'sha256-s'"},
      {"Script-Src 'none'", {}, "Script-Src 'none'"},
      {" style-src 'self' ;  ", {style}, "style-src 'self' 'sha256-c'"},
  };
  for (const auto& c : cases) EXPECT_EQ(csp_with_hashes(c.policy, c.hashes), c.expected) << c.policy;
}

}  // namespace
}  // namespace tovik::context
