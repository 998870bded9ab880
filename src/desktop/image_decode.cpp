#include "desktop/image_decode.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "desktop/ico.h"
#include "desktop/staging.h"

namespace tovik::desktop {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::span<const std::uint8_t> head, std::string_view magic, std::size_t at = 0) {
  return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

// Refuses a decode whose pixel buffer would pass the memory limit, from the header's size alone.
Result<void> check_memory(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  if (width == 0 || height == 0) return fail("image of size {}x{}", width, height);
  if (width * height * bytes_per_pixel > kDecodeMemoryLimit)
    return fail("image of {}x{} pixels needs more than the 512 MiB memory limit", width, height);
  return {};
}

Image from_rgba(RgbaImage rgba) {
  bool opaque = true;
  for (std::size_t i = 3; i < rgba.pixels.size() && opaque; i += 4) opaque = rgba.pixels[i] == 0xFF;
  Image out{rgba.width, rgba.height, 4, std::move(rgba.pixels)};
  if (!opaque) return out;
  // No pixel uses its alpha: three channels are enough.
  std::size_t to = 0;
  for (std::size_t from = 0; from < out.pixels.size(); from += 4) {
    out.pixels[to++] = out.pixels[from];
    out.pixels[to++] = out.pixels[from + 1];
    out.pixels[to++] = out.pixels[from + 2];
  }
  out.pixels.resize(to);
  out.channels = 3;
  return out;
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

Result<Image> decode_png_image(std::span<const std::uint8_t> file) {
  // The header first, by hand: a size past the limit is refused before libpng reads anything more.
  if (file.size() >= 26 && starts_with(file, "IHDR", 12)) {
    const bool wide = file[24] == 16;
    const bool alpha = file[25] == 4 || file[25] == 6;
    TRY(check_memory(be32(file, 16), be32(file, 20), (alpha ? 4 : 3) * (wide ? 2 : 1)));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return fail("invalid PNG image: {}", message);
  }
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool wide = (image.format & PNG_FORMAT_FLAG_LINEAR) != 0;  // 16 bits per channel
  if (auto fits = check_memory(image.width, image.height, (alpha ? 4 : 3) * (wide ? 2 : 1)); !fits) {
    png_image_free(&image);
    return std::unexpected(fits.error());
  }
  // Reduced to 8 bits per channel; grey becomes RGB.
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Image out{image.width, image.height, static_cast<std::uint8_t>(alpha ? 4 : 3), {}};
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail("invalid PNG image: {}", message);
  }
  return out;
}

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the decode.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// A warning (a truncated or corrupt stream that libjpeg would fill with grey) is a failure too.
void jpeg_warn(j_common_ptr info, int level) {
  if (level < 0) jpeg_fail(info);
}

// Nothing with a destructor lives in this frame: the jump back skips none. `out` belongs to the caller.
bool decode_jpeg_into(std::span<const std::uint8_t> file, Image* out, JpegError* err, char* limit_message) {
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_fail;
  err->mgr.emit_message = jpeg_warn;
  if (setjmp(err->jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  const std::uint64_t w = info.image_width;
  const std::uint64_t h = info.image_height;
  if (w * h * 3 > kDecodeMemoryLimit) {
    std::snprintf(limit_message, JMSG_LENGTH_MAX, "image of %llux%llu pixels needs more than the 512 MiB memory limit",
                  static_cast<unsigned long long>(w), static_cast<unsigned long long>(h));
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  out->width = info.output_width;
  out->height = info.output_height;
  out->channels = 3;
  out->pixels.resize(static_cast<std::size_t>(out->width) * out->height * 3);
  const std::size_t stride = static_cast<std::size_t>(out->width) * 3;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->pixels.data() + info.output_scanline * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

Result<Image> decode_jpeg(std::span<const std::uint8_t> file) {
  Image out;
  JpegError err{};
  char limit_message[JMSG_LENGTH_MAX] = {};
  if (!decode_jpeg_into(file, &out, &err, limit_message)) {
    if (limit_message[0] != '\0') return fail("{}", limit_message);
    return fail("invalid JPEG image: {}", err.message);
  }
  return out;
}

std::string_view webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return "decoding failed";
  }
}

Result<Image> decode_webp(std::span<const std::uint8_t> file) {
  WebPBitstreamFeatures features{};
  if (auto status = WebPGetFeatures(file.data(), file.size(), &features); status != VP8_STATUS_OK)
    return fail("invalid WebP image: {}", webp_status_text(status));
  const std::uint8_t channels = features.has_alpha ? 4 : 3;
  TRY(check_memory(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height), channels));
  Image out{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), channels, {}};
  const std::size_t stride = static_cast<std::size_t>(out.width) * channels;
  out.pixels.resize(stride * out.height);
  const auto* decoded =
      channels == 4
          ? WebPDecodeRGBAInto(file.data(), file.size(), out.pixels.data(), out.pixels.size(), static_cast<int>(stride))
          : WebPDecodeRGBInto(file.data(), file.size(), out.pixels.data(), out.pixels.size(), static_cast<int>(stride));
  if (decoded == nullptr) return fail("invalid WebP image: {}", webp_status_text(VP8_STATUS_BITSTREAM_ERROR));
  return out;
}

Result<Image> decode_bmp_image(std::span<const std::uint8_t> file) {
  const BmpFileInfo info = TRY(read_bmp_file_header(file));
  TRY(check_memory(info.width, info.height, 4));
  return from_rgba(TRY(decode_bmp_file(file)));
}

Result<Image> decode_ico(std::span<const std::uint8_t> file, std::uint32_t edge) {
  const IcoDirectory dir = TRY(parse_ico_directory(file));
  const IcoEntry entry = TRY(select_icon_entry(dir, edge));
  return from_rgba(TRY(decode_icon_entry(file, entry)));
}

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each output position: the first source index and the normalised weights of the source samples.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `window` per output position
  std::size_t window = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);  // widen the filter when shrinking
  const double support = 3.0 * stretch;
  Taps taps;
  taps.window = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(taps.window * out, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::ceil(center + support)));
    double sum = 0.0;
    std::size_t n = 0;
    std::vector<double> w;
    for (std::int64_t i = lo; i < hi && n < taps.window; ++i, ++n) {
      w.push_back(lanczos3((static_cast<double>(i) + 0.5 - center) / stretch));
      sum += w.back();
    }
    taps.first[o] = static_cast<std::uint32_t>(lo);
    taps.count[o] = static_cast<std::uint32_t>(n);
    for (std::size_t k = 0; k < n; ++k)
      taps.weights[o * taps.window + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0));
  }
  return taps;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

}  // namespace

ImageFormat guess_image_format(std::span<const std::uint8_t> head, std::string_view path) {
  if (starts_with(head, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(head, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts_with(head, "RIFF") && starts_with(head, "WEBP", 8)) return ImageFormat::Webp;
  if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(head, std::string_view("II*\0", 4)) || starts_with(head, std::string_view("MM\0*", 4)))
    return ImageFormat::Tiff;
  if (starts_with(head, "BM")) return ImageFormat::Bmp;
  if (starts_with(head, std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
  const auto ext = path_extension(path);
  const std::string e = ext ? lower_ascii(*ext) : std::string();
  if (e == "png") return ImageFormat::Png;
  if (e == "jpg" || e == "jpeg") return ImageFormat::Jpeg;
  if (e == "webp") return ImageFormat::Webp;
  if (e == "bmp") return ImageFormat::Bmp;
  if (e == "ico") return ImageFormat::Ico;
  if (e == "gif") return ImageFormat::Gif;
  if (e == "tif" || e == "tiff") return ImageFormat::Tiff;
  return ImageFormat::Unknown;
}

Result<Image> decode_image(std::span<const std::uint8_t> file, ImageFormat format, std::uint32_t icon_edge) {
  switch (format) {
    case ImageFormat::Png:
      return decode_png_image(file);
    case ImageFormat::Jpeg:
      return decode_jpeg(file);
    case ImageFormat::Webp:
      return decode_webp(file);
    case ImageFormat::Bmp:
      return decode_bmp_image(file);
    case ImageFormat::Ico:
      return decode_ico(file, icon_edge);
    case ImageFormat::Gif:
      return fail("the image format GIF is not supported");
    case ImageFormat::Tiff:
      return fail("the image format TIFF is not supported");
    case ImageFormat::Unknown:
      break;
  }
  return fail("the image format could not be determined");
}

ImageSize fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
  const double factor = std::min(static_cast<double>(edge) / width, static_cast<double>(edge) / height);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * factor)));
  };
  return {side(width), side(height)};
}

Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
  const std::size_t ch = image.channels;
  const bool alpha = ch == 4;
  const Taps hx = make_taps(image.width, width);
  const Taps vy = make_taps(image.height, height);

  // Horizontal pass into floats (premultiplied), then vertical pass into bytes.
  std::vector<float> mid(static_cast<std::size_t>(width) * image.height * ch);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * ch;
    float* out = mid.data() + static_cast<std::size_t>(y) * width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = &hx.weights[x * hx.window];
      for (std::uint32_t k = 0; k < hx.count[x]; ++k) {
        const std::uint8_t* px = row + static_cast<std::size_t>(hx.first[x] + k) * ch;
        const float a = alpha ? px[3] / 255.0f : 1.0f;
        acc[0] += w[k] * px[0] * a;
        acc[1] += w[k] * px[1] * a;
        acc[2] += w[k] * px[2] * a;
        if (alpha) acc[3] += w[k] * px[3];
      }
      for (std::size_t c = 0; c < ch; ++c) out[x * ch + c] = acc[c];
    }
  }
  Image result{width, height, image.channels, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * ch)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* w = &vy.weights[y * vy.window];
    std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
        const float* px = mid.data() + (static_cast<std::size_t>(vy.first[y] + k) * width + x) * ch;
        for (std::size_t c = 0; c < ch; ++c) acc[c] += w[k] * px[c];
      }
      if (alpha) {
        const std::uint8_t a = to_byte(acc[3]);
        const float unmul = a == 0 ? 0.0f : 255.0f / std::max(acc[3], 1e-3f);
        for (std::size_t c = 0; c < 3; ++c) out[x * ch + c] = to_byte(acc[c] * unmul);
        out[x * ch + 3] = a;
      } else {
        for (std::size_t c = 0; c < 3; ++c) out[x * ch + c] = to_byte(acc[c]);
      }
    }
  }
  return result;
}

Result<std::string> encode_webp_lossless(const Image& image) {
  std::uint8_t* data = nullptr;
  const int stride = static_cast<int>(image.width * image.channels);
  const std::size_t size = image.channels == 4
                               ? WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                                        static_cast<int>(image.height), stride, &data)
                               : WebPEncodeLosslessRGB(image.pixels.data(), static_cast<int>(image.width),
                                                       static_cast<int>(image.height), stride, &data);
  if (size == 0 || data == nullptr) {
    WebPFree(data);
    return fail("the WebP encoder failed for an image of {}x{}", image.width, image.height);
  }
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

}  // namespace tovik::desktop
