/*
 * Keeps media on disk, one file per URL and name, so that a drag has a real file to offer. A
 * download answers at once when a usable file already stands at the computed path; otherwise it
 * streams the body into a temporary beside it and renames that into place. The stream's callbacks
 * and the code after it share the temporary's path, its descriptor and the byte count, so an exit
 * after the stream has to discard the temporary or commit it.
 */
#include "desktop/media_cache.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/media_url.h"
#include "core/text.h"
#include "core/uuid.h"
#include "net/http_status.h"
#include "platform/known_folders.h"
#include "platform/private_dirs.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tovik::desktop {
namespace fs = std::filesystem;

namespace {

// The zero byte marks where the URL ends: without it ("ab", "c") and ("a", "bc") would hash the
// same bytes and share a folder. The 32 digest bytes give 64 lower-case hex digits.
std::string hex_digest(std::string_view url_text, std::string_view name) {
  std::string input;
  input.reserve(url_text.size() + 1 + name.size());
  input.append(url_text).push_back('\0');
  input.append(name);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// A regular, non-empty file (links not followed: a link at the cache path is not ours), of expected size if any.
bool usable_cached_file(const fs::path& path, std::optional<std::uint64_t> expected) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  return !expected || static_cast<std::uint64_t>(st.st_size) == *expected;
}

// A write may take only part of the data: of 100 bytes with 60 taken, the last 40 go round again.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write_cache_failed:{}", platform::os_error_text(errno));
    // No progress on non-empty data would loop forever, so it counts as an input/output error.
    if (n == 0) return fail("write_cache_failed:{}", platform::os_error_text(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

fs::path media_drag_root() {
  fs::path cache;
  if (auto xdg = core::utf8_env("XDG_CACHE_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    cache = *xdg;
  } else if (auto home = platform::home_dir()) {
    cache = *home / ".cache";
  } else {
    cache = ".cache";
  }
  return cache / "vantor-tovik" / "media-drag";
}

void cleanup_stale_media_drag_dirs(const fs::path& root, const fs::path& run_folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path == run_folder) continue;
    // Folders only, never through a link: removing what a link points at could reach outside the root.
    std::error_code sec;
    const auto status = fs::symlink_status(path, sec);
    if (sec || !fs::is_directory(status)) continue;
    const auto written = fs::last_write_time(path, sec);
    if (sec || written > now) continue;
    // A folder's last write moves when an entry directly in it is made, removed or renamed, not
    // when a file deeper down changes.
    if (now - written >= std::chrono::hours(24)) fs::remove_all(path, sec);
  }
}

// root_ is declared before run_folder_ and so is set first; run_folder_ has to be built from it,
// as the parameter is moved from by then.
MediaCache::MediaCache(fs::path root, std::string run_name, MediaCacheSettings settings)
    : root_(std::move(root)), run_folder_(root_ / run_name), settings_(settings) {}

MediaCache& MediaCache::process() {
  static MediaCache cache = [] {
    auto uuid = core::new_uuid_v4();
    std::string name = fmt::format("{}-{}", ::getpid(), uuid ? *uuid : std::string("run"));
    // Returned unnamed because the once_flag inside can be neither moved nor copied: a named local
    // would not compile here.
    return MediaCache(media_drag_root(), std::move(name));
  }();
  return cache;
}

fs::path MediaCache::cache_path(std::string_view url_text, std::string_view safe_name) const {
  return run_folder_ / hex_digest(url_text, safe_name) / std::string(safe_name);
}

Result<std::string> MediaCache::download(std::string_view url_text, std::string_view file_name,
                                         std::string_view mime_type, std::optional<std::uint64_t> expected_size) {
  std::call_once(cleanup_once_, [this] {
    // A root left open by an earlier version is closed to others; what cannot be made private here fails the
    // download below, when its folder cannot be made.
    (void)platform::create_private_dirs(root_);
    cleanup_stale_media_drag_dirs(root_, run_folder_, fs::file_time_type::clock::now());
  });

  auto url = core::validate_media_url(url_text);
  if (!url) return fail(url.error());
  // The serialized form is hashed, not the caller's text, so spellings that serialize alike share
  // one cached file.
  const std::string serialized = core::serialize_url(*url);
  const std::string name = core::safe_media_file_name(file_name, mime_type);
  fs::path target = cache_path(serialized, name);
  if (target.is_relative()) {
    std::error_code ec;
    target = fs::absolute(target, ec);
  }
  const std::string answer = core::utf8_lossy(target.string());

  if (usable_cached_file(target, expected_size)) return answer;
  // What stands there does not qualify (empty, another size, a folder, a link): a file or link goes, a folder
  // stays and makes the commit fail below.
  if (struct stat st{}; ::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(target.c_str());

  auto client = net::LoopbackClient::create(settings_.limits.connect_timeout);
  if (!client) return fail("download_failed:{}", client.error().text());

  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail("invalid_cache_path");
  fs::path part;
  platform::UniqueFd file;
  std::uint64_t total = 0;
  const std::uint64_t limit = settings_.max_bytes;

  net::LoopbackSink sink;
  sink.on_head = [&](const net::LoopbackHead& head) -> Result<void> {
    if (head.status < 200 || head.status > 299)
      return fail("download_failed:http_{}", net::http_status_text(head.status));
    // A declared length over the limit is refused before any folder is made; an absent or
    // understated one is caught by the count in on_chunk.
    if (head.length && *head.length > limit) return fail("media_too_large");
    // Customers' media: readable by our user alone, below a root made 0700 as well.
    if (auto made = platform::create_private_dirs(folder); !made)
      return fail("create_cache_failed:{}", platform::os_error_text(made.error()));
    auto uuid = core::new_uuid_v4();
    if (!uuid) return fail("create_cache_file_failed:{}", uuid.error().text());
    // In the target's own folder, since a rename cannot cross file systems; the uuid keeps two
    // downloads of one item from writing to the same temporary.
    part = folder / ("." + *uuid + ".part");
    file = platform::UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) {
      // errno is saved before another call can change it, and the cleared path tells discard()
      // that there is nothing to remove.
      const int err = errno;
      part.clear();
      return fail("create_cache_file_failed:{}", platform::os_error_text(err));
    }
    return {};
  };
  sink.on_chunk = [&](std::string_view chunk) -> Result<void> {
    // The sum stops at UINT64_MAX instead of wrapping: from 10 below it, a chunk of 20 would
    // otherwise bring total to 9 and pass the limit.
    total = chunk.size() > UINT64_MAX - total ? UINT64_MAX : total + chunk.size();
    if (total > limit) return fail("media_too_large");
    return write_all(file.get(), chunk);
  };

  auto discard = [&] {
    file = platform::UniqueFd();
    if (!part.empty()) ::unlink(part.c_str());
  };
  auto done = client->stream(core::serialize_url(*url), sink, settings_.limits);
  if (!done) {
    discard();
    // Failures of the callbacks above already carry their full code and pass unchanged; only the
    // client's own get the prefix.
    if (done.error().in_sink) return fail(done.error().error.text());
    return fail("download_failed:{}", done.error().error.text());
  }
  if (total == 0) {
    discard();
    return fail("empty_media");
  }
  if (expected_size && total != *expected_size) {
    discard();
    return fail("media_size_mismatch");
  }
  // Some file systems report a failed write only at close, so the result is checked before the
  // rename. release() gives up ownership, or the descriptor would be closed a second time.
  if (::close(file.release()) != 0) {
    const int err = errno;
    discard();
    return fail("write_cache_failed:{}", platform::os_error_text(err));
  }
  if (::rename(part.c_str(), target.c_str()) == 0) return answer;
  ::unlink(part.c_str());
  // Another call may have committed the same item meanwhile; only a whole regular file counts.
  if (usable_cached_file(target, total)) return answer;
  return fail("commit_cache_failed");
}

Result<fs::path> MediaCache::cached_file(std::string_view cached_path) const {
  std::error_code ec;
  // Links and ".." are resolved on both sides first, so a link in the run folder is judged by
  // where it leads.
  const fs::path file = fs::canonical(fs::path(std::string(cached_path)), ec);
  if (ec) return fail("cached_file_unavailable:{}", platform::os_error_text(ec.value()));
  const fs::path run = fs::canonical(run_folder_, ec);
  if (ec) return fail("cache_unavailable:{}", platform::os_error_text(ec.value()));
  const auto status = fs::status(file, ec);
  if (ec || fs::is_directory(status)) return fail("invalid_cached_file");
  auto f = file.begin();
  // Whole path components are compared: the run folder "/c/12-a" does not admit "/c/12-ab/x",
  // which a plain text prefix would.
  for (auto r = run.begin(); r != run.end(); ++r, ++f)
    if (f == file.end() || *f != *r) return fail("invalid_cached_file");
  if (f == file.end()) return fail("invalid_cached_file");
  return file;
}

}  // namespace tovik::desktop
