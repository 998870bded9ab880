/*
 * Builds a complete Windows icon file as a byte array at compile time and hands out a view of it.
 * make_ico writes the header, then for each size a directory entry and an image, whose pixels come
 * from sampling ink_at. The size helpers fix both the array's length and the offsets in the
 * directory, so they must agree with what make_ico writes.
 */
#include "desktop/app_icon.h"

#include <array>
#include <cstddef>

namespace tovik::desktop {
namespace {

// The mark is drawn on a 32-unit square: a teal square with rounded corners and a light "T".
constexpr int kSizes[] = {16, 24, 32, 48, 64, 128};
constexpr int kSupersample = 2;

// The mask has one bit per pixel, and its rows are padded to a multiple of 4 bytes: 4 bytes for 16
// pixels, 8 for 48.
constexpr std::size_t mask_stride(int n) { return static_cast<std::size_t>((n + 31) / 32) * 4; }
// A 40-byte bitmap header, 4 bytes per pixel, then the mask. For 16 pixels that is 40 + 1024 + 64
// = 1128.
constexpr std::size_t image_bytes(int n) {
  return 40 + static_cast<std::size_t>(n) * n * 4 + mask_stride(n) * static_cast<std::size_t>(n);
}
constexpr std::size_t file_bytes() {
  std::size_t total = 6 + 16 * std::size(kSizes);
  for (int n : kSizes) total += image_bytes(n);
  return total;
}

enum class Ink { none, teal, light };

constexpr Ink ink_at(double u, double v) {
  // Distance beyond the inner band from 6 to 26, zero inside it. Only near a corner are both
  // distances non-zero, which rounds it with radius 6: at (0.5, 0.5) the sum is 60.5, above 36, so
  // there is no ink.
  const double cx = u < 6 ? 6 - u : (u > 26 ? u - 26 : 0);
  const double cy = v < 6 ? 6 - v : (v > 26 ? v - 26 : 0);
  if (cx * cx + cy * cy > 36) return Ink::none;
  const bool bar = v >= 7 && v < 11 && u >= 7 && u < 25;
  const bool stem = u >= 14 && u < 18 && v >= 7 && v < 26;
  return bar || stem ? Ink::light : Ink::teal;
}

template <std::size_t N>
constexpr void put16(std::array<std::uint8_t, N>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
template <std::size_t N>
constexpr void put32(std::array<std::uint8_t, N>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

constexpr auto make_ico() {
  std::array<std::uint8_t, file_bytes()> b{};
  put16(b, 2, 1);  // type: icon
  put16(b, 4, static_cast<std::uint32_t>(std::size(kSizes)));
  std::size_t data = 6 + 16 * std::size(kSizes);
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const int n = kSizes[i];
    const std::size_t dir = 6 + 16 * i;
    b[dir] = static_cast<std::uint8_t>(n);
    b[dir + 1] = static_cast<std::uint8_t>(n);
    put16(b, dir + 4, 1);   // planes
    put16(b, dir + 6, 32);  // bits per pixel
    put32(b, dir + 8, static_cast<std::uint32_t>(image_bytes(n)));
    put32(b, dir + 12, static_cast<std::uint32_t>(data));

    put32(b, data, 40);
    put32(b, data + 4, static_cast<std::uint32_t>(n));
    // An icon's bitmap header gives twice the height, because it counts the colour rows and the
    // mask rows together.
    put32(b, data + 8, static_cast<std::uint32_t>(2 * n));
    put16(b, data + 12, 1);
    put16(b, data + 14, 32);
    const std::size_t pixels = data + 40;
    const std::size_t mask = pixels + static_cast<std::size_t>(n) * n * 4;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        int teal = 0, light = 0;
        for (int sy = 0; sy < kSupersample; ++sy) {
          for (int sx = 0; sx < kSupersample; ++sx) {
            const double u = (x + (sx + 0.5) / kSupersample) * 32.0 / n;
            const double v = (y + (sy + 0.5) / kSupersample) * 32.0 / n;
            const Ink ink = ink_at(u, v);
            teal += ink == Ink::teal;
            light += ink == Ink::light;
          }
        }
        const int covered = teal + light;
        // Rows bottom-up, BGRA, straight alpha.
        const std::size_t at = pixels + (static_cast<std::size_t>(n - 1 - y) * n + x) * 4;
        if (covered > 0) {
          // Averages over the covered samples only, so edge pixels keep their full colour and
          // alpha alone carries the coverage: 1 of 4 samples gives 63, all 4 give 255.
          b[at] = static_cast<std::uint8_t>((0x72 * teal + 0xF6 * light) / covered);
          b[at + 1] = static_cast<std::uint8_t>((0x7A * teal + 0xF7 * light) / covered);
          b[at + 2] = static_cast<std::uint8_t>((0x12 * teal + 0xF4 * light) / covered);
          b[at + 3] = static_cast<std::uint8_t>(covered * 255 / (kSupersample * kSupersample));
        } else {
          const std::size_t m = mask + static_cast<std::size_t>(n - 1 - y) * mask_stride(n) + x / 8;
          // A set mask bit marks a transparent pixel; the leftmost pixel of each group of 8 is the
          // highest bit.
          b[m] = static_cast<std::uint8_t>(b[m] | (0x80 >> (x % 8)));
        }
      }
    }
    data += image_bytes(n);
  }
  return b;
}

constexpr auto kIco = make_ico();

}  // namespace

// The array has static storage, so the span stays valid for the whole run of the program.
std::span<const std::uint8_t> app_icon_ico() { return kIco; }

}  // namespace tovik::desktop
