/*
 * Streams a URL's body to a chosen path without exposing a half-written file there. The head
 * callback checks the status and prepares the destination folder and the temporary, the chunk
 * callback appends to it, and the code after the transfer closes it and renames it over the
 * target. All of them share the target, the temporary's path and its descriptor, so chunks rely on
 * the head callback having succeeded.
 */
#include "desktop/media_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/atomic_write.h"
#include "core/uuid.h"
#include "desktop/files.h"
#include "net/http_status.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/user_path.h"

namespace tovik::desktop {
namespace fs = std::filesystem;

namespace {

Result<void> write_all_to(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write media file: {}", platform::os_error_text(errno));
    if (n == 0) return fail("write media file: {}", platform::os_error_text(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> download_media_to_path(const std::string& url, const std::string& dest_path,
                                    const MediaDownloadSettings& settings) {
  const fs::path dest = platform::normalize_user_path(dest_path);
  fs::path target;
  fs::path part;
  platform::UniqueFd file;

  auto head = [&](const net::ResponseHead& h) -> Result<void> {
    if (h.status < 200 || h.status > 299) return fail("download media: HTTP {}", net::http_status_text(h.status));
    // The system's own error for an empty path, given before any folder or temporary is made.
    if (dest.empty()) return fail("write media file: {}", platform::os_error_text(ENOENT));
    const fs::path parent = dest.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail("create dest dir: {}", platform::os_error_text(ec.value()));
    }
    // A link at the destination stays a link: the file it points to is replaced.
    target = replaced_file_target(dest.string());
    // A folder at the destination is refused before anything is written beside it; a file keeps its mode.
    std::optional<mode_t> mode;
    if (struct stat st{}; ::stat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return fail("write media file: {}", platform::os_error_text(EISDIR));
      // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
      // becomes 0644.
      if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }
    auto uuid = core::new_uuid_v4();
    if (!uuid) return fail("write media file: {}", uuid.error().text());
    part = target;
    part.replace_filename(core::temp_sibling_name(target.filename().string(), *uuid, ".part"));
    // O_EXCL refuses a name that already exists, so no other file is overwritten. The umask trims
    // 0666: with 022 a new file gets 0644.
    file = platform::UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) {
      // Saved before anything else can change errno; the cleared path keeps discard() from
      // unlinking a file this call did not make.
      const int err = errno;
      part.clear();
      return fail("write media file: {}", platform::os_error_text(err));
    }
    // The replacement gets the old file's mode (a failure leaves the mode a new file gets; the content is whole).
    if (mode) ::fchmod(file.get(), *mode);
    return {};
  };
  auto chunk = [&](std::string_view data) -> Result<void> { return write_all_to(file.get(), data); };
  auto discard = [&] {
    file = platform::UniqueFd();
    if (!part.empty()) ::unlink(part.c_str());
  };

  auto done = net::http_download(url, head, chunk, settings.limits);
  if (!done) {
    discard();
    const auto& f = done.error();
    using Stage = net::DownloadFailure::Stage;
    // Only the client's failures get a prefix by stage; what remains comes from the two callbacks,
    // whose texts are already complete.
    if (f.stage == Stage::Request) return fail("download media: {}", f.error.text());
    if (f.stage == Stage::Read) return fail("read media body: {}", f.error.text());
    return fail(f.error.text());
  }
  // A write error may surface only at close, and after the rename the old content would be gone.
  // Once released, the descriptor is no longer closed by discard(), which just unlinks.
  if (::close(file.release()) != 0) {
    const int err = errno;
    discard();
    return fail("write media file: {}", platform::os_error_text(err));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return fail("write media file: {}", platform::os_error_text(err));
  }
  return {};
}

}  // namespace tovik::desktop
