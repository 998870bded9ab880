// Thumbnails: every format decoded and reduced to a lossless WebP entry, the refusals, sizes and edges, the key,
// the cache's hits, and damaged files fed to the decoders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "desktop/image_decode.h"
#include "desktop/thumbnails.h"
#include "platform/process.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace tovik::testing;

// Replaces any existing content. The length comes from the view, so zero bytes inside an image are
// written like the others.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder that does not exist counts as empty, since a refused image may leave the cache folder
// uncreated. Every direct entry counts, so a leftover temporary file shows up too.
std::size_t count_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The WebP behind a thumbnail data URL: its size and the pixel at its centre.
struct Decoded {
  int width = 0;
  int height = 0;
  std::array<int, 4> centre{};
};
// Failed checks are recorded without ending the test. If the WebP does not decode, the centre
// stays zero and the caller's comparisons fail as well.
Decoded decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/webp;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  auto bytes = core::base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(bytes.has_value());
  Decoded out;
  std::uint8_t* px =
      WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(), &out.width, &out.height);
  EXPECT_NE(px, nullptr);
  if (!px) return out;
  // The decoder returns rows of four bytes per pixel without padding. For 64 x 32 the centre is
  // row 16, column 32: (16 * 64 + 32) * 4 = 4224.
  const std::size_t at = (static_cast<std::size_t>(out.height / 2) * out.width + out.width / 2) * 4;
  for (int c = 0; c < 4; ++c) out.centre[c] = px[at + c];
  // The pixels were allocated by libwebp and have to be released with its own function.
  WebPFree(px);
  return out;
}

// The first bytes of a 16-bit image as libpng's simplified writer takes them.
std::vector<std::uint16_t> solid16(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> px) {
  // px holds the samples of one pixel, and its length must match the channels of the format given
  // to the writer. 40 x 20 with three samples gives 2400 values.
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) out.insert(out.end(), px.begin(), px.end());
  return out;
}

// The CRC-32 that PNG chunks carry, computed bit by bit. The term 0u - (crc & 1u) is all ones when
// the low bit is set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG whose header claims width x height, with no pixel data behind it.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // The checksum covers the chunk type and its data but not the length field, so the string starts
  // with the type.
  std::string ihdr = "IHDR";
  for (std::uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
  // The explicit length keeps the zero bytes, which would otherwise end the literal. The same
  // holds for the signature below.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  // Eight signature bytes, then the chunk length as four big-endian bytes: 13, for two 4-byte
  // sides and the five bytes above. The checksum is correct, so a decoder cannot turn the file
  // down for that and has to judge the size.
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
  out += ihdr;
  const std::uint32_t crc = crc32(ihdr);
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xFF);
  return out;
}

// Gives each test its own root, named after the process and the test so that parallel runs do not
// collide, and points TOVIK_HOME into it so that the cache is written there.
class Thumbnails : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("thumbs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Only the image folder is made. The home folder is left out, so whatever appears there was
    // created by the code under test.
    fs::create_directories(root_ / "images");
    env_.set("TOVIK_HOME", (root_ / "home").string());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string image(const std::string& name, std::string_view bytes) const {
    const fs::path p = root_ / "images" / name;
    write_file(p, bytes);
    return p.string();
  }
  // Repeats the cache layout below TOVIK_HOME and must change with it. With a stale path
  // count_files would find no folder and answer 0, and the check that refusals leave nothing
  // behind would pass without testing anything.
  fs::path thumbnails() const { return root_ / "home" / "cache" / "images" / "market-agent" / "thumbnails"; }

  fs::path root_;
  ScopedEnv env_;
};

TEST_F(Thumbnails, EveryFormatBecomesALosslessWebpOfItsColours) {
  const auto rgb = solid(40, 20, {200, 40, 90});
  const auto rgba = solid(40, 20, {200, 40, 90, 128});
  const auto grey = solid(40, 20, {77});
  // The middle sample 0x8000 is about 0.5 in linear light, which sRGB encodes as about 0.735, or
  // 188 of 255.
  const auto rgb16 = solid16(40, 20, {0xFFFF, 0x0000, 0x8000});
  const auto rgba16 = solid16(40, 20, {0xFFFF, 0x0000, 0x0000, 0xFFFF});
  struct Row {
    std::string name;
    std::string bytes;
    std::array<int, 4> centre;  // expected, each within 6
  };
  const Row rows[] = {
      {"rgb8.png", png_file(40, 20, PNG_FORMAT_RGB, rgb.data()), {200, 40, 90, 255}},
      {"rgba8.png", png_file(40, 20, PNG_FORMAT_RGBA, rgba.data()), {200, 40, 90, 128}},
      {"grey.png", png_file(40, 20, PNG_FORMAT_GRAY, grey.data()), {77, 77, 77, 255}},
      // 16-bit samples are linear for libpng's writer: full and zero stay, the middle is sRGB-encoded.
      {"rgb16.png", png_file(40, 20, PNG_FORMAT_RGB | PNG_FORMAT_FLAG_LINEAR, rgb16.data()), {255, 0, 188, 255}},
      {"rgba16.png", png_file(40, 20, PNG_FORMAT_RGBA | PNG_FORMAT_FLAG_LINEAR, rgba16.data()), {255, 0, 0, 255}},
      {"photo.jpg", jpeg_file(40, 20, rgb), {200, 40, 90, 255}},
      {"lossy.webp", webp_file(40, 20, solid(40, 20, {200, 40, 90, 255}), false), {200, 40, 90, 255}},
      {"lossless.webp", webp_file(40, 20, rgba, true), {200, 40, 90, 128}},
      {"rgb24.bmp", bmp_file(40, 20, 24, {200, 40, 90}), {200, 40, 90, 255}},
      {"rgba32.bmp", bmp_file(40, 20, 32, {200, 40, 90, 128}), {200, 40, 90, 128}},
      // A 32-bit BMP whose alpha bytes are all zero is opaque.
      {"x32.bmp", bmp_file(40, 20, 32, {200, 40, 90, 0}), {200, 40, 90, 255}},
      {"png-entry.ico", ico_file({{40, png_file(40, 20, PNG_FORMAT_RGBA, rgba.data())}}), {200, 40, 90, 128}},
      {"dib-entry.ico", ico_file({{16, icon_dib(16, {10, 20, 250})}}), {10, 20, 250, 255}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The sources are smaller than the edge and get enlarged: 40 x 20 becomes 64 x 32.
    auto url = read_file_thumbnail_as_data_url(image(row.name, row.bytes), 64);
    ASSERT_TRUE(url.has_value()) << url.error().text();
    const Decoded d = decode_data_url(*url);
    // The DIB icon is 16 x 16 and becomes 64 x 64. The other icon holds a 40 x 20 PNG and keeps
    // that shape.
    const bool square = row.name.ends_with(".ico") && row.name.starts_with("dib");
    EXPECT_EQ(d.width, 64);
    EXPECT_EQ(d.height, square ? 64 : 32);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(d.centre[c], row.centre[c], 6) << "channel " << c;
  }
  // The key includes the path, so each row adds one entry of its own. A temporary file left behind
  // would raise the count.
  EXPECT_EQ(count_files(thumbnails()), std::size(rows));
}

TEST_F(Thumbnails, WhatDoesNotDecodeIsRefusedAndLeavesNoEntry) {
  const auto rgb = solid(40, 20, {1, 2, 3});
  const std::string png = png_file(40, 20, PNG_FORMAT_RGB, rgb.data());
  const std::string jpeg = jpeg_file(40, 20, rgb);
  // A BMP stores width and height as little-endian values at offsets 18 and 22. Setting the two
  // low bytes is enough, as the upper ones are zero in a 1 x 1 file: 0x20 + 0x4E * 256 = 20000.
  // The file still holds data for a single pixel.
  std::string huge_bmp = bmp_file(1, 1, 24, {1, 2, 3});
  huge_bmp[18] = '\x20';  // 20000 = 0x4E20
  huge_bmp[19] = '\x4E';
  huge_bmp[22] = '\x20';
  huge_bmp[23] = '\x4E';
  struct Row {
    std::string name;
    std::string bytes;
    std::string contains;  // in the text after "decode image: "
  };
  // notes.png and notes.dat hold the same bytes. Content that is not recognised is treated as the
  // format its extension names, which gives a PNG error, and without a known extension the format
  // stays undetermined. The cut files must be refused and not returned as partly filled images.
  const Row rows[] = {
      {"anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", "GIF is not supported"},
      {"scan.tif", std::string("II*\0\x08\0\0\0", 8), "TIFF is not supported"},
      {"cut.png", png.substr(0, png.size() / 2), "PNG"},
      {"cut.jpg", jpeg.substr(0, jpeg.size() - 40), "JPEG"},
      {"notes.png", "just some text, not an image\n", "PNG"},
      {"notes.dat", "just some text, not an image\n", "could not be determined"},
      // Refused from the header: nothing of the 1.2 GB is ever allocated.
      {"huge.png", png_header_only(20000, 20000), "512 MiB"},
      {"huge.bmp", huge_bmp, "512 MiB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto url = read_file_thumbnail_as_data_url(image(row.name, row.bytes), std::nullopt);
    ASSERT_FALSE(url.has_value());
    EXPECT_TRUE(url.error().text().starts_with("decode image: ")) << url.error().text();
    EXPECT_NE(url.error().text().find(row.contains), std::string::npos) << url.error().text();
  }
  EXPECT_EQ(count_files(thumbnails()), 0u);  // neither an entry nor a temporary

  // A missing path: nothing is created at all.
  fs::remove_all(root_ / "home");
  // The home folder was removed just before, as the refusals above may have created it. Its
  // absence afterwards shows that a missing source fails before any cache folder is made.
  auto missing = read_file_thumbnail_as_data_url((root_ / "images" / "none.png").string(), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "read image metadata: " + platform::os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(root_ / "home"));

  // A FIFO or a folder is never opened (a FIFO would wait here for a writer).
  const fs::path fifo = root_ / "images" / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {fifo, root_ / "images"}) {
    auto refused = read_file_thumbnail_as_data_url(p.string(), std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "open image: " + platform::os_error_text(EINVAL));
  }
}

TEST(ThumbnailSizes, EdgesAreClampedAndSidesFitInside) {
  // No edge means 384; a given one is held within 64 to 1024.
  const std::pair<std::optional<std::uint64_t>, std::uint32_t> edges[] = {
      {std::nullopt, 384}, {0, 64}, {10, 64}, {64, 64}, {65, 65}, {200, 200}, {1024, 1024}, {5000, 1024}};
  for (const auto& [given, want] : edges) EXPECT_EQ(effective_edge(given), want);

  struct Row {
    std::uint32_t w, h, edge;
    ImageSize want;
  };
  // The longer side becomes the edge and the other follows in proportion, rounded: 3 x 2 at 64
  // gives 2 * 64 / 3 = 42.67, so 43. A side never drops to zero: 1000 x 3 at 64 would give 0.19
  // and is raised to 1. Small images grow, as 100 x 50 does to 384 x 192.
  const Row rows[] = {
      {2000, 1000, 384, {384, 192}}, {100, 50, 384, {384, 192}}, {1, 3000, 64, {1, 64}},
      {384, 384, 384, {384, 384}},   {3, 2, 64, {64, 43}},       {1000, 3, 64, {64, 1}},
  };
  for (const auto& r : rows) EXPECT_EQ(fit_inside(r.w, r.h, r.edge), r.want) << r.w << "x" << r.h << "@" << r.edge;
}

TEST_F(Thumbnails, TheEntryFitsTheDefaultEdgeAndIsReusedUntilTheFileChanges) {
  const auto px = solid(2000, 1000, {10, 200, 30});
  const std::string path = image("big.png", png_file(2000, 1000, PNG_FORMAT_RGB, px.data()));
  auto first = read_file_thumbnail_as_data_url(path, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const Decoded d = decode_data_url(*first);
  EXPECT_EQ(d.width, 384);
  EXPECT_EQ(d.height, 192);
  ASSERT_EQ(count_files(thumbnails()), 1u);
  // The first call gave no edge, yet its entry lies under 384: the key uses the effective edge, so
  // an omitted edge and an explicit 384 share one entry.
  const fs::path entry = *thumbnail_cache_path(path, 384);
  EXPECT_TRUE(fs::exists(entry));

  // A hit answers what lies in the entry, without decoding: a marker put there comes back as it is.
  write_file(entry, "marker");
  auto hit = read_file_thumbnail_as_data_url(path, 384);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, "data:image/webp;base64," + core::base64_encode("marker"));

  // A new write time: a new entry; the old one stays.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(read_file_thumbnail_as_data_url(path, 384).has_value());
  EXPECT_EQ(count_files(thumbnails()), 2u);
  // The marker shows that the old entry was not rewritten. Entries of earlier versions of a file
  // stay in the folder.
  EXPECT_EQ(read_all(entry), "marker");

  // An entry deleted by hand is built again.
  const fs::path current = *thumbnail_cache_path(path, 384);
  fs::remove(current);
  ASSERT_TRUE(read_file_thumbnail_as_data_url(path, 384).has_value());
  EXPECT_TRUE(fs::exists(current));

  // Two spellings of one path: two entries.
  fs::create_directory(root_ / "x");
  const auto small = solid(8, 8, {1, 2, 3});
  write_file(root_ / "x" / "a.png", png_file(8, 8, PNG_FORMAT_RGB, small.data()));
  // The path keeps its "." component, so both strings reach one file. The key is built from the
  // text of the path, without resolving it.
  const std::string dotted = (root_ / "x" / "." / "a.png").string();
  const std::string plain = (root_ / "x" / "a.png").string();
  ASSERT_TRUE(read_file_thumbnail_as_data_url(dotted, 64).has_value());
  ASSERT_TRUE(read_file_thumbnail_as_data_url(plain, 64).has_value());
  EXPECT_NE(*thumbnail_cache_path(dotted, 64), *thumbnail_cache_path(plain, 64));
  // Two entries for big.png, the old one and the rebuilt one, plus one for each spelling.
  EXPECT_EQ(count_files(thumbnails()), 4u);
  // Only a 64 entry was built for this path, yet the answer names the one for the default edge
  // 384: the list is worked out from the source file and not from what exists in the cache.
  EXPECT_EQ(image_thumbnail_paths(plain), std::vector<fs::path>{*thumbnail_cache_path(plain, 384)});
}

// Fixed digests pin the exact byte layout of the key. If the layout changes, entries already in
// users' caches are no longer found and every thumbnail is built again.
TEST(ThumbnailKey, HashesPathSizeNanosecondsAndEdge) {
  auto hex = [](const std::array<std::uint8_t, 32>& d) {
    std::string out;
    for (auto b : d) out += fmt::format("{:02x}", b);
    return out;
  };
  // "abc", size 0, before 1970, edge 384: the 31 bytes "abc", 8 + 16 zero bytes, 80 01 00 00.
  EXPECT_EQ(hex(thumbnail_key("abc", 0, -5, 0, 384)),
            "38093312e62eff2ca5e43c30283da7cb57b9c87f9f22988f08bd558022f45643");
  // A time whose nanoseconds pass 64 bits: 2^40 s + 5 ns as 128 bits.
  EXPECT_EQ(hex(thumbnail_key("/x/\xc3\xa9.png", 1234, std::int64_t{1} << 40, 5, 64)),
            "af9b77546016517f23c76beee4529aebb721a3ea83e5035b2f18d4b57bdbd357");
}

// Thousands of damaged copies of each fixture: every one decodes to a whole image or fails with a message.
TEST(ImageDecoders, DamagedFilesDecodeOrFailCleanly) {
  const auto rgb = solid(24, 16, {200, 40, 90});
  const auto rgba = solid(24, 16, {200, 40, 90, 128});
  const std::pair<ImageFormat, std::string> fixtures[] = {
      {ImageFormat::Png, png_file(24, 16, PNG_FORMAT_RGBA, rgba.data())},
      {ImageFormat::Jpeg, jpeg_file(24, 16, rgb)},
      {ImageFormat::Webp, webp_file(24, 16, rgba, false)},
      {ImageFormat::Webp, webp_file(24, 16, rgba, true)},
      {ImageFormat::Bmp, bmp_file(24, 16, 24, {200, 40, 90})},
      {ImageFormat::Bmp, bmp_file(24, 16, 32, {200, 40, 90, 128})},
      {ImageFormat::Ico,
       ico_file({{16, icon_dib(16, {1, 2, 3})}, {24, png_file(24, 16, PNG_FORMAT_RGBA, rgba.data())}})},
  };
  // A fixed seed makes a failure repeatable. The values are reduced with % because the standard
  // fixes the generator's output but not that of its distributions, which may differ between
  // libraries.
  std::mt19937 rng(20240611);
  int decoded = 0;
  int failed = 0;
  for (const auto& [format, original] : fixtures) {
    // Seven fixtures with 1500 rounds each make 10500 decodes, each from a new copy so that damage
    // does not build up.
    for (int round = 0; round < 1500; ++round) {
      std::string bytes = original;
      // 0 cuts the file short, 1 overwrites bytes, 2 flips single bits and 3 inserts bytes.
      const int kind = static_cast<int>(rng() % 4);
      if (kind == 0) {
        // The new length is between 0 and size - 1, so the copy is always shorter and can be
        // empty.
        bytes.resize(rng() % bytes.size());
      } else {
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
          const std::size_t at = rng() % bytes.size();
          if (kind == 1) bytes[at] = static_cast<char>(rng());
          else if (kind == 2) bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
          else bytes.insert(at, 1, static_cast<char>(rng()));
        }
      }
      // The format is passed in and not detected, so even a copy with a ruined signature reaches
      // the decoder of its fixture.
      auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), format);
      if (image) {
        ++decoded;
        ASSERT_GT(image->width, 0u);
        ASSERT_GT(image->height, 0u);
        // The buffer must match the reported size exactly, because callers index by it: a whole 24
        // x 16 image with four channels has 1536 bytes.
        ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(image->width) * image->height * image->channels);
      } else {
        ++failed;
        ASSERT_FALSE(image.error().text().empty());
      }
    }
  }
  // Both outcomes must occur. Otherwise a decoder that refused everything, or damage that never
  // mattered, would pass unnoticed.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace tovik::desktop
