// Small images of every format the thumbnails read, made in memory by the real encoders (PNG, JPEG, WebP) or
// byte by byte (BMP, ICO), for the thumbnail tests and benchmarks.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovik::testing {

using Bytes = std::string;

inline void put16(Bytes& b, std::uint32_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// `channels` bytes per pixel of one colour, repeated.
inline std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(w) * h * px.size());
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) out.insert(out.end(), px.begin(), px.end());
  return out;
}

// format: PNG_FORMAT_RGB, PNG_FORMAT_RGBA, PNG_FORMAT_GRAY, ... (with PNG_FORMAT_FLAG_LINEAR: 16 bits, pixels as
// native 16-bit values).
inline Bytes png_file(std::uint32_t w, std::uint32_t h, std::uint32_t format, const void* pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr);
  Bytes out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr);
  out.resize(size);
  return out;
}

inline Bytes jpeg_file(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb, int quality = 95) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &mem, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(rgb.data() + static_cast<std::size_t>(info.next_scanline) * w * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(reinterpret_cast<const char*>(mem), size);
  free(mem);
  return out;
}

inline Bytes webp_file(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba, bool lossless) {
  std::uint8_t* data = nullptr;
  const int stride = static_cast<int>(w * 4);
  const std::size_t size =
      lossless ? WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), stride, &data)
               : WebPEncodeRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), stride, 90, &data);
  Bytes out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

// A "BM" file of one colour (R, G, B[, A]); 24 or 32 bits, bottom-up, uncompressed.
inline Bytes bmp_file(std::uint32_t w, std::uint32_t h, int bits, std::vector<std::uint8_t> rgba) {
  const std::size_t stride = ((static_cast<std::size_t>(w) * bits + 31) / 32) * 4;
  Bytes out = "BM";
  put32(out, static_cast<std::uint32_t>(14 + 40 + stride * h));
  put32(out, 0);
  put32(out, 14 + 40);
  put32(out, 40);
  put32(out, w);
  put32(out, h);
  put16(out, 1);
  put16(out, static_cast<std::uint32_t>(bits));
  for (int i = 0; i < 6; ++i) put32(out, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::size_t row = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
      out += static_cast<char>(rgba[2]);
      out += static_cast<char>(rgba[1]);
      out += static_cast<char>(rgba[0]);
      row += 3;
      if (bits == 32) {
        out += static_cast<char>(rgba.size() > 3 ? rgba[3] : 0);
        ++row;
      }
    }
    out.append(stride - row, '\0');
  }
  return out;
}

// An ICO of the given entries: each a PNG file or a DIB (a BMP file without its 14-byte header, height doubled,
// with an all-opaque AND mask).
inline Bytes ico_file(const std::vector<std::pair<std::uint32_t, Bytes>>& entries) {
  Bytes out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const auto& [side, data] : entries) {
    out += static_cast<char>(side >= 256 ? 0 : side);
    out += static_cast<char>(side >= 256 ? 0 : side);
    out += '\0';
    out += '\0';
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& e : entries) out += e.second;
  return out;
}

// The DIB of an icon entry from a 24-bit "BM" file of side x side.
inline Bytes icon_dib(std::uint32_t side, std::vector<std::uint8_t> rgb) {
  Bytes bmp = bmp_file(side, side, 24, std::move(rgb)).substr(14);
  // Height doubled for the mask, then the mask rows (all zero: opaque).
  bmp[8] = static_cast<char>((side * 2) & 0xFF);
  bmp[9] = static_cast<char>((side * 2) >> 8);
  bmp.append(((side + 31) / 32) * 4 * side, '\0');
  return bmp;
}

}  // namespace tovik::testing
