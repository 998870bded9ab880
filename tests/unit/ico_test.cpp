// The ICO reader: the directory, the choice of an entry for a size, PNG and BMP decoding, and the application
// icon itself.
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/app_icon.h"
#include "desktop/ico.h"

namespace tovik::desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Writes the low byte first, as ICO and BMP fields require, and drops bits above the lower 16.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first: 40 becomes the bytes 40, 0, 0, 0. Negative sizes cast to unsigned keep their
// two's complement bytes.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// The stored sizes are independent of the data, so a test can give the directory one size and the
// image another.
struct Image {
  std::uint8_t stored_width;  // as in the directory (0 = 256)
  std::uint8_t stored_height;
  Bytes data;
};

// An ICO file of the images, data in directory order.
Bytes ico_of(const std::vector<Image>& images) {
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image: at 22 for one
  // image, at 70 for four. The loop then moves the offset on by each image's length, so the data
  // must be appended in the same order.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const auto& img : images) {
    b.push_back(img.stored_width);
    b.push_back(img.stored_height);
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, 32);
    put32(b, static_cast<std::uint32_t>(img.data.size()));
    put32(b, offset);
    offset += static_cast<std::uint32_t>(img.data.size());
  }
  for (const auto& img : images) b.insert(b.end(), img.data.begin(), img.data.end());
  return b;
}

// Builds the 40-byte header; the caller appends palette, colour rows and mask.
Bytes bmp_header(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t colors = 0) {
  Bytes b;
  put32(b, 40);
  put32(b, static_cast<std::uint32_t>(w));
  // An icon's bitmap states twice its height, because the mask rows are counted along with the
  // colour rows.
  put32(b, static_cast<std::uint32_t>(2 * h));
  put16(b, 1);
  put16(b, bits);
  for (int i = 0; i < 4; ++i) put32(b, 0);  // compression, image size, resolutions
  put32(b, colors);
  put32(b, 0);
  return b;
}

// A 2x2 32-bit BMP: top row red (opaque), green (half); bottom row blue (opaque), clear.
Bytes bmp32_2x2() {
  Bytes b = bmp_header(2, 2, 32);
  // Bottom row first, BGRA.
  for (std::uint8_t v : {0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00}) b.push_back(v);
  for (std::uint8_t v : {0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x80}) b.push_back(v);
  for (int i = 0; i < 8; ++i) b.push_back(0);  // AND mask, 4 bytes per row
  return b;
}

// A w x w 32-bit BMP of one colour; only its size matters.
Bytes bmp32_square(int w) {
  Bytes b = bmp_header(w, w, 32);
  for (int i = 0; i < w * w; ++i)
    for (std::uint8_t v : {0x10, 0x20, 0x30, 0xFF}) b.push_back(v);
  // Mask rows hold one bit per pixel, rounded up to 32 bits: a width of 16 takes 4 bytes, a width
  // of 33 takes 8.
  const int mask_stride = ((w + 31) / 32) * 4;
  b.insert(b.end(), static_cast<std::size_t>(mask_stride * w), 0);
  return b;
}

Bytes png_of(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call has no buffer and only reports the size needed; the second fills the buffer.
  // EXPECT is used because ASSERT can't return from a function with a result.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(IcoDirectory, SizesAndSelection) {
  // 256 is stored as 0; file order 256, 48, 32, 16.
  const Bytes file = ico_of(
      {{0, 0, bmp32_square(4)}, {48, 48, bmp32_square(4)}, {32, 32, bmp32_square(4)}, {16, 16, bmp32_square(4)}});
  auto dir = parse_ico_directory(file);
  ASSERT_TRUE(dir) << dir.error().text();
  ASSERT_EQ(dir->entries.size(), 4u);
  EXPECT_EQ(dir->entries[0].width, 256u);
  EXPECT_EQ(dir->entries[0].height, 256u);

  struct Case {
    std::uint32_t target;
    std::uint32_t chosen;
  };
  // The smallest size that is at least the target wins, so 17 and 20 give 32 and 33 gives 48. When
  // nothing is large enough, as for 300, the largest is taken. The entries are stored from large
  // to small, so taking the first that fits would fail.
  for (auto c : {Case{16, 16}, Case{1, 16}, Case{17, 32}, Case{20, 32}, Case{32, 32}, Case{33, 48}, Case{256, 256},
                 Case{300, 256}}) {
    auto e = select_icon_entry(*dir, c.target);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->width, c.chosen) << "target " << c.target;
  }
}

TEST(IcoDirectory, EqualSizesKeepFileOrderAndTheLargerSideCounts) {
  const Bytes a = bmp32_square(2), b = bmp32_square(3), wide = bmp32_square(1);
  // 32x8 counts as 32: it comes before the two 32x32 entries in the file and wins among equals.
  auto dir = parse_ico_directory(ico_of({{32, 32, a}, {32, 8, wide}, {32, 32, b}, {24, 24, a}}));
  ASSERT_TRUE(dir);
  auto e = select_icon_entry(*dir, 30);
  ASSERT_TRUE(e);
  // For 30, the first three entries count as 32 and tie. Entry 0, the 32x32 image made from a,
  // wins by its place in the file.
  EXPECT_EQ(*e, dir->entries[0]);
  auto small = select_icon_entry(*dir, 24);
  ASSERT_TRUE(small);
  // An exact match at the end of the file beats the larger entries before it.
  EXPECT_EQ(*small, dir->entries[3]);
}

TEST(IcoDirectory, MalformedFiles) {
  const Bytes good = ico_of({{16, 16, bmp32_square(16)}});
  Bytes wrong_type = good;
  // Byte 2 is the low byte of the type field, which is 1 for icons.
  wrong_type[2] = 2;                                                 // a cursor file
  // Keeps 16 of the 22 bytes that a header and one entry need.
  const Bytes short_directory(good.begin(), good.begin() + 6 + 10);  // the file ends inside the directory
  Bytes past_end = good;
  // The entry starts at byte 6 and its size field 8 bytes further on. The size was 40 + 1024 + 64
  // = 1128; setting its two low bytes makes it 65535, while the file has only 1150 bytes.
  past_end[6 + 8] = 0xFF;  // the entry's size runs past the end of the file
  past_end[6 + 9] = 0xFF;
  Bytes zero_size = good;
  for (int i = 8; i < 12; ++i) zero_size[6 + i] = 0;

  struct Case {
    const char* name;
    Bytes file;
    const char* error;
  };
  for (const auto& c :
       {Case{"empty", {}, "truncated ICO header"}, Case{"five bytes", {0, 0, 1, 0, 1}, "truncated ICO header"},
        Case{"cursor", wrong_type, "not an ICO file"},
        Case{"short directory", short_directory, "truncated ICO directory"},
        Case{"data past the end", past_end, "lies outside the file"},
        Case{"empty data", zero_size, "lies outside the file"}}) {
    auto dir = parse_ico_directory(c.file);
    ASSERT_FALSE(dir) << c.name;
    EXPECT_THAT(dir.error().text(), HasSubstr(c.error)) << c.name;
  }

  // A directory without entries is well formed, so parsing succeeds and the error comes only when
  // an entry is chosen.
  auto none = parse_ico_directory(ico_of({}));
  ASSERT_TRUE(none);
  auto chosen = select_icon_entry(*none, 16);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text(), "ICO has no entries");
}

TEST(IcoDecode, Bmp32KeepsAlphaAndTurnsRowsTopDown) {
  const Bytes file = ico_of({{2, 2, bmp32_2x2()}});
  auto dir = parse_ico_directory(file);
  ASSERT_TRUE(dir);
  auto img = decode_icon_entry(file, dir->entries[0]);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 2u);
  // The file stores the bottom row first and blue before red; the result is top row first in RGBA.
  // The half-transparent green keeps alpha 0x80 and is not multiplied by it.
  EXPECT_EQ(img->pixels, (Bytes{0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0x80, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST(IcoDecode, PalettedAndTrueColourBmpTakeTransparencyFromTheMask) {
  // 1 bit per pixel, 2x2: palette black, white; top row white, black; bottom row black, white.
  Bytes one_bit = bmp_header(2, 2, 1, 2);
  // Two palette entries of four bytes each: black, then white.
  for (std::uint8_t v : {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}) one_bit.push_back(v);
  // The leftmost pixel is the highest bit. 0x40 is 01, so the bottom row is black, white; 0x80 is
  // 10, so the top row is white, black. Each row is padded to 4 bytes.
  for (std::uint8_t v : {0x40, 0, 0, 0, 0x80, 0, 0, 0}) one_bit.push_back(v);  // bottom row, then top
  // The mask is stored bottom row first too, so the second group belongs to the top row, and 0x40
  // marks its right pixel.
  for (std::uint8_t v : {0x00, 0, 0, 0, 0x40, 0, 0, 0}) one_bit.push_back(v);  // mask: top right clear

  // 24 bits per pixel, 1x2: top row grey, bottom row red; rows padded to 4 bytes.
  Bytes true_colour = bmp_header(1, 2, 24);
  // Each row is three bytes, blue first, and one of padding: 0, 0, 0xFF is the red bottom row.
  for (std::uint8_t v : {0, 0, 0xFF, 0, 0x80, 0x80, 0x80, 0}) true_colour.push_back(v);
  for (std::uint8_t v : {0x80, 0, 0, 0, 0, 0, 0, 0}) true_colour.push_back(v);  // mask: bottom pixel clear

  struct Case {
    const char* name;
    Bytes bmp;
    Bytes rgba;
  };
  for (const auto& c :
       {Case{"1 bit", one_bit, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        Case{"24 bit", true_colour, {0x80, 0x80, 0x80, 0xFF, 0xFF, 0, 0, 0}}}) {
    // The directory says 1x1 for both images, yet the expected pixels cover 2x2 and 1x2, so the
    // size must come from the bitmap header.
    const Bytes file = ico_of({{1, 1, c.bmp}});
    auto dir = parse_ico_directory(file);
    ASSERT_TRUE(dir);
    auto img = decode_icon_entry(file, dir->entries[0]);
    ASSERT_TRUE(img) << c.name << ": " << img.error().text();
    // A masked pixel keeps its colour and only gets alpha 0: the red one becomes 0xFF, 0, 0, 0.
    EXPECT_EQ(img->pixels, c.rgba) << c.name;
  }
}

TEST(IcoDecode, PngEntries) {
  const Bytes rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The directory claims 256x256 for a 3x1 image; the decoded size must be the PNG's own.
  const Bytes file = ico_of({{0, 0, png_of(3, 1, rgba)}});
  auto dir = parse_ico_directory(file);
  ASSERT_TRUE(dir);
  auto img = decode_icon_entry(file, dir->entries[0]);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 1u);
  EXPECT_EQ(img->pixels, rgba);
}

TEST(IcoDecode, DamagedImagesFail) {
  Bytes png = png_of(2, 2, Bytes(16, 0x7F));
  png.resize(png.size() - 20);  // cut into the image data
  Bytes cut_bmp = bmp32_square(8);
  // Header and colour data need 40 + 256 = 296 bytes; this leaves 295, one short of the last
  // pixel.
  cut_bmp.resize(40 + 8 * 8 * 4 - 1);
  Bytes rle = bmp32_square(2);
  // Byte 16 starts the compression field, after the header length, both sides, planes and bit
  // depth.
  rle[16] = 1;
  Bytes no_mask = bmp_header(1, 1, 24);
  // One 24-bit pixel padded to a 4-byte row, with nothing after it for the mask.
  for (int i = 0; i < 4; ++i) no_mask.push_back(0);

  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  };
  for (const auto& c :
       {Case{"truncated PNG", png, "invalid PNG image"}, Case{"truncated BMP", cut_bmp, "truncated BMP pixels"},
        Case{"compressed BMP", rle, "compressed BMP"}, Case{"24 bit without mask", no_mask, "truncated BMP mask"},
        Case{"header only", Bytes(12, 0), "truncated BMP header"}}) {
    const Bytes file = ico_of({{16, 16, c.data}});
    auto dir = parse_ico_directory(file);
    // The directory is sound in each case, since ico_of records the shortened length; only
    // decoding may fail.
    ASSERT_TRUE(dir) << c.name;
    auto img = decode_icon_entry(file, dir->entries[0]);
    ASSERT_FALSE(img) << c.name;
    EXPECT_THAT(img.error().text(), HasSubstr(c.error)) << c.name;
  }
}

TEST(AppIcon, EveryEntryDecodesToItsSize) {
  const auto ico = app_icon_ico();
  auto dir = parse_ico_directory(ico);
  ASSERT_TRUE(dir) << dir.error().text();
  std::vector<std::uint32_t> sizes;
  for (const auto& e : dir->entries) {
    sizes.push_back(e.width);
    auto img = decode_icon_entry(ico, e);
    ASSERT_TRUE(img) << img.error().text();
    ASSERT_EQ(img->width, e.width);
    ASSERT_EQ(img->height, e.height);
    const std::size_t w = img->width;
    // Index 3 is the alpha of the top left pixel.
    EXPECT_EQ(img->pixels[3], 0) << "the rounded corner is clear at " << w;
    // Samples row w/2, column w/8. At 16 that is row 8, column 2: pixel 130, whose alpha is byte
    // 523.
    EXPECT_EQ(img->pixels[((w / 2) * w + w / 8) * 4 + 3], 0xFF) << "the mark is opaque at " << w;
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128}));
  auto tray = select_icon_entry(*dir, 16);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->width, 16u);
}

}  // namespace
}  // namespace tovik::desktop
