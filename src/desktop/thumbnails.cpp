#include "desktop/thumbnails.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <iterator>
#include <new>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/log.h"
#include "desktop/files.h"
#include "desktop/image_decode.h"
#include "desktop/staging.h"
#include "platform/file_read.h"
#include "platform/process.h"
#include "state/environment.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kThumbnailsTarget = "vantor_tovik_lib::commands";

template <std::size_t N>
void put_le(std::array<std::uint8_t, N>& out, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8 && at + i < N; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// seconds * 10^9 + nanoseconds as 128 bits, little-endian.
std::array<std::uint8_t, 16> nanoseconds_le(std::uint64_t seconds, std::uint64_t nanoseconds) {
  constexpr std::uint64_t kBillion = 1000000000;
  const std::uint64_t lo = (seconds & 0xFFFFFFFFu) * kBillion + nanoseconds;  // below 2^63
  const std::uint64_t hi = (seconds >> 32) * kBillion;                        // below 2^62
  const std::uint64_t low = lo + (hi << 32);
  const std::uint64_t high = (hi >> 32) + (low < lo ? 1 : 0);
  std::array<std::uint8_t, 16> out{};
  put_le(out, 0, low);
  put_le(out, 8, high);
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

Result<struct stat> image_metadata(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("read image metadata: {}", platform::os_error_text(errno));
  return st;
}

// The whole content of an open regular file, or the errno of the read that failed.
std::expected<std::string, int> read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  std::string out;
  try {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
      if (got == out.size()) out.resize(out.size() + 65536);
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  return out;
}

fs::path thumbnail_dir() { return market_agent_image_root() / "thumbnails"; }

// Decodes, resizes and encodes: the bytes of the entry.
Result<std::string> make_thumbnail(const std::string& image_path, std::uint32_t edge) {
  // Never opened unless it is a regular file: a FIFO would wait for a writer, a device would never end.
  struct stat st = TRY(image_metadata(image_path));
  if (!S_ISREG(st.st_mode)) return fail("open image: {}", platform::os_error_text(EINVAL));
  auto opened = platform::open_for_read(image_path, {.regular_file_only = true});
  if (!opened) {
    const auto& e = opened.error();
    return fail("open image: {}",
                platform::os_error_text(e.fault == platform::FileReadFailure::Fault::Os ? e.os_error : EINVAL));
  }
  const platform::UniqueFd fd = std::move(*opened);

  std::array<std::uint8_t, 16> head{};
  ssize_t got = 0;
  do {
    got = ::pread(fd.get(), head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail("guess image format: {}", platform::os_error_text(errno));
  const ImageFormat format = guess_image_format(std::span(head.data(), static_cast<std::size_t>(got)), image_path);
  if (format == ImageFormat::Gif || format == ImageFormat::Tiff || format == ImageFormat::Unknown)
    return fail("decode image: {}", decode_image({}, format).error().text());

  auto file = read_open_file(fd.get());
  if (!file) return fail("decode image: {}", platform::os_error_text(file.error()));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
  auto decoded = decode_image(bytes, format, edge);
  if (!decoded) return fail("decode image: {}", decoded.error().text());
  file->clear();
  file->shrink_to_fit();

  const ImageSize size = fit_inside(decoded->width, decoded->height, edge);
  Image small = (decoded->width == edge && decoded->height == edge)
                    ? std::move(*decoded)
                    : resize_lanczos3(*decoded, size.width, size.height);
  auto encoded = encode_webp_lossless(small);
  if (!encoded) return fail("encode thumbnail: {}", encoded.error().text());
  return std::move(*encoded);
}

}  // namespace

fs::path market_agent_image_root() { return state::tovik_home_dir() / "cache" / "images" / "market-agent"; }

std::uint32_t effective_edge(std::optional<std::uint64_t> max_edge) {
  if (!max_edge) return kDefaultThumbnailEdge;
  if (*max_edge <= kMinThumbnailEdge) return kMinThumbnailEdge;
  if (*max_edge > kMaxThumbnailEdge) return kMaxThumbnailEdge;
  return static_cast<std::uint32_t>(*max_edge);
}

std::array<std::uint8_t, 32> thumbnail_key(std::string_view path, std::uint64_t size, std::int64_t mtime_seconds,
                                           std::int64_t mtime_nanoseconds, std::uint32_t edge) {
  std::array<std::uint8_t, 8> size_le{};
  put_le(size_le, 0, size);
  std::array<std::uint8_t, 16> time_le{};
  if (mtime_seconds >= 0)
    time_le = nanoseconds_le(static_cast<std::uint64_t>(mtime_seconds), static_cast<std::uint64_t>(mtime_nanoseconds));
  std::array<std::uint8_t, 4> edge_le{};
  put_le(edge_le, 0, edge);

  std::string bytes(path);
  bytes.append(reinterpret_cast<const char*>(size_le.data()), size_le.size());
  bytes.append(reinterpret_cast<const char*>(time_le.data()), time_le.size());
  bytes.append(reinterpret_cast<const char*>(edge_le.data()), edge_le.size());
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

Result<fs::path> thumbnail_cache_path(const std::string& image_path, std::uint32_t edge) {
  const struct stat st = TRY(image_metadata(image_path));
  const auto key =
      thumbnail_key(image_path, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, edge);
  return thumbnail_dir() / (hex(key) + ".webp");
}

Result<fs::path> build_thumbnail(const std::string& image_path, std::uint32_t edge) {
  const fs::path entry = TRY(thumbnail_cache_path(image_path, edge));
  struct stat st {};
  if (::stat(entry.c_str(), &st) == 0) return entry;

  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail("create thumbnail cache dir: {}", platform::os_error_text(ec.value()));

  const std::string bytes = TRY(make_thumbnail(image_path, edge));
  // Through a temporary of its own and a rename: the cache answers whatever lies at an entry's path.
  if (auto written = write_file_atomically(entry, bytes); !written)
    return fail("write thumbnail cache: {}", platform::os_error_text(written.error()));
  return entry;
}

Result<std::string> read_file_thumbnail_as_data_url(const std::string& image_path,
                                                    std::optional<std::uint64_t> max_edge) {
  const fs::path entry = TRY(build_thumbnail(image_path, effective_edge(max_edge)));
  auto bytes = platform::read_whole_file(entry);
  if (!bytes) return fail("read thumbnail cache: {}", platform::os_error_text(bytes.error()));
  return core::data_url("image/webp", *bytes);
}

std::vector<fs::path> image_thumbnail_paths(const std::string& image_path) {
  std::vector<fs::path> out;
  for (std::uint32_t edge : kKeptThumbnailEdges) {
    auto path = thumbnail_cache_path(image_path, edge);
    if (path) {
      out.push_back(std::move(*path));
      continue;
    }
    log::warn(kThumbnailsTarget, "resolve thumbnail cache path failed",
              {{"error", path.error().text()}, {"path", image_path}});
  }
  return out;
}

}  // namespace tovik::desktop
