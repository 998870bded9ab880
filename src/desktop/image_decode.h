// Decoding of the image files the page shows as thumbnails (PNG, JPEG, WebP, BMP and ICO) to 8-bit RGB or RGBA,
// a Lanczos3 resize of our own, and the lossless WebP encoding of the result.
//
// A decode that would need more memory than kDecodeMemoryLimit is refused from the image's header, before any
// pixel buffer is taken. Messages are the decoder's own words; callers put their step in front.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovik::desktop {

inline constexpr std::uint64_t kDecodeMemoryLimit = std::uint64_t{512} << 20;

enum class ImageFormat { Png, Jpeg, Webp, Bmp, Ico, Gif, Tiff, Unknown };

// An image in memory: rows top first, `channels` bytes per pixel (3: R, G, B; 4: R, G, B, A). Grey is held as RGB.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;
  std::vector<std::uint8_t> pixels;
};

// The format by the first bytes (up to 16) of a file; when they match no known one, by the path's extension.
ImageFormat guess_image_format(std::span<const std::uint8_t> head, std::string_view path);

// Decodes a whole file of the given format. An ICO gives its entry for `icon_edge` (the smallest at least that
// large, else the largest). GIF, TIFF and unknown formats fail.
Result<Image> decode_image(std::span<const std::uint8_t> file, ImageFormat format, std::uint32_t icon_edge = 256);

// The size that fits w x h into edge x edge, aspect kept: each side times min(edge / w, edge / h), rounded half
// away from zero, at least 1.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
ImageSize fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t edge);

// The image resampled to width x height with a Lanczos3 filter (alpha premultiplied while filtering).
Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);

// The image as a lossless WebP file.
Result<std::string> encode_webp_lossless(const Image& image);

}  // namespace tovik::desktop
