// The thumbnail cache: a reduced copy of an image, made once per image version and edge, kept as a lossless WebP
// file in "thumbnails" of the market-agent image root and handed to the page as a data URL.
//
// An entry is named by the SHA-256 of the path as given, the file's size, its last-write time in nanoseconds and
// the edge: a changed file gets a new entry, and two spellings of one path get two. Entries are written through a
// temporary file and a rename, so the cache never serves a part of one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovik::desktop {

inline constexpr std::uint32_t kDefaultThumbnailEdge = 384;
inline constexpr std::uint32_t kMinThumbnailEdge = 64;
inline constexpr std::uint32_t kMaxThumbnailEdge = 1024;
// The edges whose entries belong to a cached image, removed with it.
inline constexpr std::array<std::uint32_t, 1> kKeptThumbnailEdges = {kDefaultThumbnailEdge};

// The Tovik home joined with "cache/images/market-agent". Computes only.
std::filesystem::path market_agent_image_root();

// `maxEdge` clamped to 64..1024; none means 384.
std::uint32_t effective_edge(std::optional<std::uint64_t> max_edge);

// The key's digest: SHA-256 of the path's bytes, the size (u64 LE), the write time in nanoseconds since 1970 (u128
// LE, 0 before 1970) and the edge (u32 LE).
std::array<std::uint8_t, 32> thumbnail_key(std::string_view path, std::uint64_t size, std::int64_t mtime_seconds,
                                           std::int64_t mtime_nanoseconds, std::uint32_t edge);

// root/thumbnails/<64 hex>.webp for the image's current version; "read image metadata: {system error}".
Result<std::filesystem::path> thumbnail_cache_path(const std::string& image_path, std::uint32_t edge);

// Makes sure the entry exists and answers its path. Anything already at the entry's path is answered as it is.
// Fails with "read image metadata: ", "create thumbnail cache dir: ", "open image: " (also EINVAL's text for a path
// that is not a regular file, which is never opened), "guess image format: ", "decode image: ",
// "encode thumbnail: " or "write thumbnail cache: ", each followed by the reason.
Result<std::filesystem::path> build_thumbnail(const std::string& image_path, std::uint32_t edge);

// "data:image/webp;base64," + the entry; the failures of build_thumbnail, then "read thumbnail cache: ".
Result<std::string> read_file_thumbnail_as_data_url(const std::string& image_path,
                                                    std::optional<std::uint64_t> max_edge);

// The entries of one image for every kept edge; an edge whose path cannot be computed is left out with a WARN.
std::vector<std::filesystem::path> image_thumbnail_paths(const std::string& image_path);

}  // namespace tovik::desktop
