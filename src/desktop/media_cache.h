// The cache of the sales agent's media for dragging out of the window: one folder per run of the program below
// the media-drag root, one folder per item named from its URL and file name, each file written under a temporary
// name and renamed into place only when whole.
//
// The media-drag root is the user cache folder ($XDG_CACHE_HOME, else ~/.cache) joined with "vantor-tovik" and
// "media-drag": an item may be 512 MiB, more than the runtime folder (often a small in-memory file system) holds.
// The first download of a run removes the run folders of earlier runs whose last write is 24 hours old or more.
// The media are the sales agent's customers': every folder made below the user cache folder is 0700 (the root
// is narrowed to 0700 when an earlier version left it open) and every cached file 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/loopback_http.h"

namespace tovik::desktop {

// 512 MiB: a body of exactly this size is cached, one byte more is refused.
inline constexpr std::uint64_t kMaxMediaBytes = 536'870'912;

struct MediaCacheSettings {
  std::uint64_t max_bytes = kMaxMediaBytes;
  net::LoopbackStreamLimits limits;
};

// The user cache folder joined with "vantor-tovik" and "media-drag"; computes only. Without a home folder, the
// relative ".cache" stands for the cache folder.
std::filesystem::path media_drag_root();

// Removes every folder directly in root, other than run_folder, whose last write lies 24 hours or more before
// now. Entries that are not folders (files, and links whatever they point at) stay, and so does a folder whose
// last write lies after now. Never fails: what cannot be read or removed is left.
void cleanup_stale_media_drag_dirs(const std::filesystem::path& root, const std::filesystem::path& run_folder,
                                   std::filesystem::file_time_type now);

class MediaCache {
 public:
  // A cache whose run folder is root / run_name. Nothing is created until a download needs it.
  MediaCache(std::filesystem::path root, std::string run_name, MediaCacheSettings settings = {});

  // The program's cache: media_drag_root(), run folder "<pid>-<uuid>". Made on first use and kept.
  static MediaCache& process();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& run_folder() const { return run_folder_; }

  // run folder / hex SHA-256 of (url_text, a zero byte, safe_name) / safe_name.
  std::filesystem::path cache_path(std::string_view url_text, std::string_view safe_name) const;

  // Downloads the media at url into the cache and answers the cached file's absolute path; a file already cached
  // (a regular, non-empty file of expected_size when given) is answered without a request. The failure is one of
  // the codes of the media commands ("invalid_media_url", "download_failed:...", "media_too_large", ...).
  // Blocking: run it on the blocking pool. The first call runs the stale-folder removal first (concurrent first
  // calls wait for it).
  Result<std::string> download(std::string_view url, std::string_view file_name, std::string_view mime_type,
                               std::optional<std::uint64_t> expected_size);

  // The canonical path of a cached file of this run, for a drag: "cached_file_unavailable:" + the system's text
  // when the path cannot be resolved, "cache_unavailable:" + the system's text when the run folder cannot,
  // "invalid_cached_file" for a folder or a path outside the run folder.
  Result<std::filesystem::path> cached_file(std::string_view cached_path) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path run_folder_;
  MediaCacheSettings settings_;
  std::once_flag cleanup_once_;
};

}  // namespace tovik::desktop
