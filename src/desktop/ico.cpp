/*
 * Reads ICO and "BM" files from memory and turns one image into top-down RGBA. For an icon the
 * path is parse_ico_directory, select_icon_entry, then decode_icon_entry, which hands PNG data to
 * libpng and the rest to decode_bmp. That function and decode_bmp_file each translate their own
 * header into a DibLayout, and decode_dib does the pixel work for both. The number readers check
 * no bounds, so a length check has to come before each read. Nothing is shared between calls.
 */
#include "desktop/ico.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tovik::desktop {
namespace {

// Little-endian: the bytes 0x34 0x12 give 0x1234. The caller must have checked that at + 1 is
// inside b.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened to unsigned before its shift; as a plain int, a high top byte would be
// shifted into the sign bit.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// For the signed header fields: 0xFFFFFFE0 reads as -32, which in a height means 32 rows stored
// top-down.
std::int32_t i32(std::span<const std::uint8_t> b, std::size_t at) { return static_cast<std::int32_t>(u32(b, at)); }

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Sides above this are not icons; the limit keeps a hostile header from asking for a huge buffer.
constexpr std::uint32_t kMaxSide = 1024;

// Uses libpng's simplified interface in its fixed order: begin reads the header, then the size is
// checked and the output format chosen, and finish decodes into our buffer.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    return fail("invalid PNG image: {}", image.message);
  // Checked while only the header has been read, so the buffer below stays at or under 1024 x 1024
  // x 4 bytes, 4 MiB.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    // Begin has allocated libpng's read state, and leaving without finish would leak it. Width and
    // height are plain fields and can still be read afterwards.
    png_image_free(&image);
    return fail("PNG image of unsupported size {}x{}", image.width, image.height);
  }
  // Must be set before PNG_IMAGE_SIZE, which works out the bytes per pixel from the format. libpng
  // then converts grey, palette or 16-bit images to these four bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail("invalid PNG image: {}", message);
  }
  return out;
}

// The pixel layout of a device-independent bitmap, from an icon's entry or a "BM" file.
struct DibLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Both callers let only 1, 4, 8, 24 and 32 through. decode_dib relies on it: zero would give a
  // row length of zero, by which it divides.
  std::uint16_t bits = 0;
  bool top_down = false;
  // Counted from the start of the span given to decode_dib. For a "BM" file that span begins after
  // the 14-byte file header.
  std::size_t pixels_at = 0;             // where the first stored row starts
  // Each entry is stored as blue, green, red and a spare byte, so read as a little-endian number
  // it is 0xRRGGBB below the spare byte.
  std::vector<std::uint32_t> palette;    // for 1, 4 and 8 bits
  std::array<std::uint32_t, 4> masks{};  // R, G, B, A of 32-bit bit fields; all zero for plain BGRA
  bool icon_mask = false;                // an AND mask follows the pixels (icons)
};

// The number of zero bits below the mask's lowest set bit: 16 for 0x00FF0000. A zero mask gives 0
// instead of looping forever.
unsigned mask_shift(std::uint32_t mask) {
  unsigned shift = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Takes one channel out of a pixel and stretches it to 0 to 255 with rounding. With mask 0x7C00
// the largest value is 31, so a stored 16 becomes (16 * 255 + 15) / 31 = 132.
std::uint8_t masked(std::uint32_t px, std::uint32_t mask) {
  if (mask == 0) return 0;
  const std::uint32_t v = (px & mask) >> mask_shift(mask);
  const std::uint32_t max = mask >> mask_shift(mask);
  return static_cast<std::uint8_t>(max == 0xFF ? v : (v * 255 + max / 2) / max);
}

Result<void> read_palette(std::span<const std::uint8_t> data, std::size_t at, std::uint32_t colors_used,
                          DibLayout& dib) {
  // A stored count of zero means the full table, 256 colours at 8 bits. The shift needs a bit
  // count of at most 8, which both callers test first.
  const std::uint32_t n = colors_used ? colors_used : (1u << dib.bits);
  if (n > (1u << dib.bits)) return fail("invalid BMP palette size {}", n);
  // The subtraction comes after the comparison, since at beyond the end would make it wrap to a
  // huge size.
  if (at > data.size() || data.size() - at < static_cast<std::size_t>(n) * 4) return fail("truncated BMP palette");
  for (std::uint32_t i = 0; i < n; ++i, at += 4) dib.palette.push_back(u32(data, at));
  return {};
}

// Works in two passes: the first converts the colours and notes whether any pixel has alpha, and
// the second fills in alpha if none had. The caller must have set a width and height of at least 1
// and a supported bit count.
Result<RgbaImage> decode_dib(std::span<const std::uint8_t> data, const DibLayout& dib) {
  const std::uint32_t w = dib.width;
  const std::uint32_t h = dib.height;
  const std::uint16_t bits = dib.bits;
  const std::size_t at = dib.pixels_at;
  // Rows are padded to four bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4 words, so
  // 16 bytes of which 15 are used.
  const std::size_t stride = ((static_cast<std::size_t>(w) * bits + 31) / 32) * 4;
  // The AND mask has one bit per pixel and the same padding: 48 pixels take 8 bytes, not 6.
  const std::size_t mask_stride = ((static_cast<std::size_t>(w) + 31) / 32) * 4;
  // Dividing the bytes left by the row length gives the whole rows present, and avoids a product
  // that a huge height could overflow.
  if (at > data.size() || (data.size() - at) / stride < h) return fail("truncated BMP pixels");
  const std::size_t mask_at = at + stride * h;
  // A 32-bit image may come without its mask because its pixels can carry alpha. With fewer bits
  // the mask is the sole source of transparency, so there its absence is an error.
  const bool has_mask = dib.icon_mask && (data.size() - mask_at) / mask_stride >= h;
  if (dib.icon_mask && !has_mask && bits != 32) return fail("truncated BMP mask");

  // Allocated only once the rows are known to be present, which ties the buffer to the input: at
  // most 32 times the row bytes, reached with 1-bit pixels.
  RgbaImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  const bool fields = dib.masks != std::array<std::uint32_t, 4>{};
  bool any_alpha = false;
  for (std::uint32_t row = 0; row < h; ++row) {
    // Rows are stored bottom-up unless the height was negative.
    const std::size_t src = at + (dib.top_down ? row : h - 1 - row) * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &out.pixels[(static_cast<std::size_t>(row) * w + x) * 4];
      std::uint32_t bgra = 0;
      if (bits == 32) {
        bgra = u32(data, src + static_cast<std::size_t>(x) * 4);
      } else if (bits == 24) {
        const std::size_t p = src + static_cast<std::size_t>(x) * 3;
        bgra = data[p] | (data[p + 1] << 8) | (data[p + 2] << 16);
      } else {
        // Small pixels are packed from the high bits down. At 4 bits, x = 3 starts at bit 12: byte
        // 1, shift 8 - 4 - 4 = 0, the low half.
        const std::size_t bit = static_cast<std::size_t>(x) * bits;
        const std::uint8_t byte = data[src + bit / 8];
        const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
        const std::uint32_t index = (byte >> shift) & ((1u << bits) - 1);
        // The palette may be shorter than the bit count allows, so an index can be past its end.
        if (index >= dib.palette.size()) return fail("BMP pixel outside its palette");
        // The spare byte is cleared so that it does not pass for alpha.
        bgra = dib.palette[index] & 0x00FFFFFF;
      }
      if (fields) {
        px[0] = masked(bgra, dib.masks[0]);
        px[1] = masked(bgra, dib.masks[1]);
        px[2] = masked(bgra, dib.masks[2]);
        // Zero here means "no alpha given"; the second pass then makes the image opaque or applies
        // the mask.
        px[3] = dib.masks[3] ? masked(bgra, dib.masks[3]) : 0;
      } else {
        px[0] = static_cast<std::uint8_t>(bgra >> 16);
        px[1] = static_cast<std::uint8_t>(bgra >> 8);
        px[2] = static_cast<std::uint8_t>(bgra);
        px[3] = bits == 32 ? static_cast<std::uint8_t>(bgra >> 24) : 0;
      }
      // A single pixel with alpha is enough to keep all the stored alpha values and leave the AND
      // mask unread.
      any_alpha = any_alpha || px[3] != 0;
    }
  }
  // Without alpha in the pixels, the AND mask tells (a set bit is transparent); without a mask all is opaque.
  if (!any_alpha) {
    for (std::uint32_t row = 0; row < h; ++row) {
      const std::size_t src = mask_at + (h - 1 - row) * mask_stride;
      for (std::uint32_t x = 0; x < w; ++x) {
        // has_mask is tested first, so the data is not touched when there is no mask and src may
        // point past the end. The leftmost pixel is the high bit: x = 10 is bit 5 of byte 1.
        const bool transparent = has_mask && ((data[src + x / 8] >> (7 - x % 8)) & 1);
        out.pixels[(static_cast<std::size_t>(row) * w + x) * 4 + 3] = transparent ? 0 : 0xFF;
      }
    }
  }
  return out;
}

// An icon's bitmap starts directly at its info header, with no file header and no pixel offset.
// The pixels are therefore found by counting: header, then palette, then rows.
Result<RgbaImage> decode_bmp(std::span<const std::uint8_t> data) {
  if (data.size() < 40) return fail("truncated BMP header");
  const std::uint32_t header_size = u32(data, 0);
  if (header_size < 40 || header_size > data.size()) return fail("invalid BMP header size {}", header_size);
  const std::int32_t width = i32(data, 4);
  const std::int32_t stored_height = i32(data, 8);
  DibLayout dib;
  dib.bits = u16(data, 14);
  const std::uint32_t compression = u32(data, 16);
  // The stored height covers the colour bitmap and the mask below it.
  if (width <= 0 || stored_height <= 0 || stored_height % 2 != 0) return fail("invalid BMP size");
  // The halves are taken after the checks above: a 32-pixel icon stores 32 x 64 and gives 32 x 32.
  dib.width = static_cast<std::uint32_t>(width);
  dib.height = static_cast<std::uint32_t>(stored_height / 2);
  if (dib.width > kMaxSide || dib.height > kMaxSide)
    return fail("BMP image of unsupported size {}x{}", dib.width, dib.height);
  if (compression != 0) return fail("compressed BMP images are not supported");
  if (dib.bits != 1 && dib.bits != 4 && dib.bits != 8 && dib.bits != 24 && dib.bits != 32)
    return fail("unsupported BMP bit count {}", dib.bits);
  dib.pixels_at = header_size;
  if (dib.bits <= 8) {
    TRY(read_palette(data, dib.pixels_at, u32(data, 32), dib));
    // The palette's real length counts, not the full table: 16 colours after a 40-byte header put
    // the pixels at 104.
    dib.pixels_at += dib.palette.size() * 4;
  }
  dib.icon_mask = true;
  return decode_dib(data, dib);
}

}  // namespace

// Reads a 6-byte header and 16 bytes per image. A count of zero is accepted and gives an empty
// directory, which select_icon_entry then refuses.
Result<IcoDirectory> parse_ico_directory(std::span<const std::uint8_t> file) {
  if (file.size() < 6) return fail("truncated ICO header ({} bytes)", file.size());
  if (u16(file, 0) != 0 || u16(file, 2) != 1) return fail("not an ICO file");
  const std::uint16_t count = u16(file, 4);
  if (file.size() < 6 + static_cast<std::size_t>(count) * 16)
    return fail("truncated ICO directory ({} entries, {} bytes)", count, file.size());
  IcoDirectory dir;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + static_cast<std::size_t>(i) * 16;
    IcoEntry e;
    e.width = file[at] == 0 ? 256 : file[at];
    e.height = file[at + 1] == 0 ? 256 : file[at + 1];
    e.bit_count = u16(file, at + 6);
    e.size = u32(file, at + 8);
    e.offset = u32(file, at + 12);
    // Compared by subtraction because the two are 32-bit numbers: an offset of 0xFFFFFFF0 plus a
    // size of 0x20 would wrap to 0x10 and seem to fit.
    if (e.size == 0 || e.offset > file.size() || e.size > file.size() - e.offset)
      return fail("ICO entry {} lies outside the file", i);
    dir.entries.push_back(e);
  }
  return dir;
}

// With sides 16, 32 and 48, a target of 24 gives 32 and a target of 64 gives 48. Sorting a copy
// leaves the directory in file order, and the stable sort keeps that order among equals.
Result<IcoEntry> select_icon_entry(const IcoDirectory& directory, std::uint32_t target) {
  if (directory.entries.empty()) return fail("ICO has no entries");
  std::vector<IcoEntry> sorted = directory.entries;
  auto side = [](const IcoEntry& e) { return std::max(e.width, e.height); };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return side(a) < side(b); });
  for (const auto& e : sorted)
    if (side(e) >= target) return e;
  return sorted.back();
}

Result<RgbaImage> decode_icon_entry(std::span<const std::uint8_t> file, const IcoEntry& entry) {
  // Checked again because the entry is the caller's and need not come from this file's directory.
  if (entry.offset > file.size() || entry.size > file.size() - entry.offset)
    return fail("ICO entry lies outside the file");
  auto data = file.subspan(entry.offset, entry.size);
  if (data.size() >= sizeof kPngSignature && std::memcmp(data.data(), kPngSignature, sizeof kPngSignature) == 0)
    return decode_png(data);
  return decode_bmp(data);
}

}  // namespace tovik::desktop

namespace tovik::desktop {

Result<BmpFileInfo> read_bmp_file_header(std::span<const std::uint8_t> file) {
  if (file.size() < 14 + 40) return fail("truncated BMP header");
  if (file[0] != 'B' || file[1] != 'M') return fail("not a BMP file");
  const std::uint32_t header_size = u32(file, 14);
  if (header_size < 40 || header_size > file.size() - 14) return fail("invalid BMP header size {}", header_size);
  const std::int32_t width = i32(file, 18);
  const std::int32_t height = i32(file, 22);
  // INT32_MIN has no positive counterpart, so negating it below would overflow. kMaxSide is not
  // applied to these files; a caller that wants a limit can test the returned size before
  // decoding.
  if (width <= 0 || height == 0 || height == INT32_MIN) return fail("invalid BMP size {}x{}", width, height);
  return BmpFileInfo{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height < 0 ? -height : height)};
}

Result<RgbaImage> decode_bmp_file(std::span<const std::uint8_t> file) {
  const BmpFileInfo info = TRY(read_bmp_file_header(file));
  // From here the offsets are those of the info header, 14 less than in the file; the pixel offset
  // is the one value still read from file.
  const std::span<const std::uint8_t> dib_data = file.subspan(14);
  const std::uint32_t header_size = u32(dib_data, 0);
  DibLayout dib;
  dib.width = info.width;
  dib.height = info.height;
  // The sign is read again because BmpFileInfo keeps only the size of the height.
  dib.top_down = i32(dib_data, 8) < 0;
  dib.bits = u16(dib_data, 14);
  const std::uint32_t compression = u32(dib_data, 16);
  if (dib.bits != 1 && dib.bits != 4 && dib.bits != 8 && dib.bits != 24 && dib.bits != 32)
    return fail("unsupported BMP bit count {}", dib.bits);
  std::size_t after_header = header_size;
  if (compression == 3 && dib.bits == 32) {
    // Bit fields: inside a larger header, or as three masks right after the plain one.
    if (header_size >= 52) {
      // The colour masks sit at 40, 44 and 48 in both cases. The alpha mask is read only if the
      // header is long enough to contain it.
      dib.masks = {u32(dib_data, 40), u32(dib_data, 44), u32(dib_data, 48), header_size >= 56 ? u32(dib_data, 52) : 0};
    } else {
      if (dib_data.size() < 52) return fail("truncated BMP bit fields");
      dib.masks = {u32(dib_data, 40), u32(dib_data, 44), u32(dib_data, 48), 0};
      after_header = 52;
    }
    // A colour without bits cannot be decoded, while a zero alpha mask is fine. It also keeps
    // all-zero masks out of decode_dib, where they mean plain BGRA.
    if (dib.masks[0] == 0 || dib.masks[1] == 0 || dib.masks[2] == 0) return fail("invalid BMP bit fields");
  } else if (compression != 0) {
    return fail("compressed BMP images are not supported");
  }
  if (dib.bits <= 8) TRY(read_palette(dib_data, after_header, u32(dib_data, 32), dib));
  dib.pixels_at = u32(file, 10);
  // The lower bound keeps the subtraction below from wrapping; the upper one leaves the exact row
  // check to decode_dib.
  if (dib.pixels_at < 14 || dib.pixels_at > file.size()) return fail("BMP pixels lie outside the file");
  dib.pixels_at -= 14;
  // icon_mask stays false for these files, so no AND mask is looked for, and pixels without alpha
  // come out opaque.
  return decode_dib(dib_data, dib);
}

}  // namespace tovik::desktop
