// Our own reader of Windows icon files (ICO): the directory of images, the choice of one image for a size, and
// the decoding of an image (PNG or BMP) to 32-bit RGBA; and of BMP files ("BM"), whose bitmap is the same.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace tovik::desktop {

struct IcoEntry {
  std::uint32_t width = 0;   // 1 to 256 (a stored 0 means 256)
  std::uint32_t height = 0;  // 1 to 256 (a stored 0 means 256)
  std::uint16_t bit_count = 0;
  std::uint32_t size = 0;    // bytes of the image data
  std::uint32_t offset = 0;  // where the image data starts in the file
  friend bool operator==(const IcoEntry&, const IcoEntry&) = default;
};

struct IcoDirectory {
  std::vector<IcoEntry> entries;  // in file order
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row by row, top row first, 4 bytes per pixel (R, G, B, A)
};

// Reads the header and the directory. Every entry's data must lie inside the file.
Result<IcoDirectory> parse_ico_directory(std::span<const std::uint8_t> file);

// The entry for a target size: the smallest whose larger side is at least target (file order among equals),
// else the largest. Fails with "ICO has no entries" for an empty directory.
Result<IcoEntry> select_icon_entry(const IcoDirectory& directory, std::uint32_t target);

// Decodes one entry of file: PNG data by its signature, else a BMP without its file header (1, 4, 8, 24 or
// 32 bits per pixel, uncompressed, with the AND mask giving transparency where the pixels carry no alpha).
Result<RgbaImage> decode_icon_entry(std::span<const std::uint8_t> file, const IcoEntry& entry);

// The size a "BM" file's header gives, read before anything is decoded.
struct BmpFileInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<BmpFileInfo> read_bmp_file_header(std::span<const std::uint8_t> file);

// Decodes a whole "BM" file: 1, 4, 8, 24 or 32 bits per pixel, uncompressed (32 bits also with bit fields), rows
// bottom-up or top-down. 32-bit pixels whose alpha is all zero are opaque.
Result<RgbaImage> decode_bmp_file(std::span<const std::uint8_t> file);

}  // namespace tovik::desktop
