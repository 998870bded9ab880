/*
 * Reads, inspects and replaces single files by the path the page gives. The kind of a file is
 * settled by stat before a read opens it, which is why a FIFO cannot stall the reader. Replacing
 * goes through core::atomic_write: the export first resolves a link to its target and notes the
 * old file's mode, then hands both to the write. System errors travel as numbers or bare system
 * texts until the outer function puts its step in front.
 */
#include "desktop/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <utility>

#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "desktop/staging.h"
#include "platform/file_read.h"
#include "platform/process.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

fs::path replaced_file_target(const std::string& path) {
  struct stat lst {};
  // lstat looks at the link itself, where stat would already have followed it. A missing path or
  // an ordinary file is its own target.
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return path;
  std::error_code ec;
  // This follows a whole chain of links, but succeeds only if the final target exists.
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) return resolved;
  // A dangling link: its target is created, as a write through the link would.
  fs::path link = fs::read_symlink(path, ec);
  if (ec) return path;
  // A relative link counts from the folder that holds it: "/out/a.txt" pointing to "b.txt" gives
  // "/out/b.txt", whatever the working directory is.
  return link.is_absolute() ? link : fs::path(path).parent_path() / link;
}

Result<std::string> read_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder is refused like the folder itself.
  if (::stat(path.c_str(), &st) != 0) return fail(platform::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(platform::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(platform::os_error_text(EINVAL));
  // Checked again once open: the path may have become something else since.
  auto content = platform::read_file(path, {.regular_file_only = true});
  if (content) return std::move(*content);
  // The faults found after opening get the same texts as the checks above, so a caller cannot tell
  // at which point the path was refused.
  switch (content.error().fault) {
    case platform::FileReadFailure::Fault::NotRegularFile:
      return fail(platform::os_error_text(EINVAL));
    case platform::FileReadFailure::Fault::OutOfMemory:
      return fail(platform::os_error_text(ENOMEM));
    case platform::FileReadFailure::Fault::Os:
      break;
  }
  return fail(platform::os_error_text(content.error().os_error));
}

Result<std::string> read_file_as_data_url(const std::string& path, std::string_view mime_type) {
  auto content = read_regular_file(path);
  if (!content) return fail("read file: {}", content.error().text());
  // The base64 text is about a third longer than the content and is built while the content is
  // still held, so memory can run out here even though the read succeeded.
  try {
    return core::data_url(mime_type, *content);
  } catch (const std::bad_alloc&) {
    return fail("read file: {}", platform::os_error_text(ENOMEM));
  }
}

std::vector<DroppedPathEntry> inspect_dropped_paths(const std::vector<std::string>& paths) {
  std::vector<DroppedPathEntry> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    DroppedPathEntry entry;
    entry.path = path;
    // This stands for any stat failure, including a folder that may not be searched, not just for
    // an absent file.
    entry.kind = "missing";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // The name is filled in for folders and devices too. One that is not UTF-8 is left unset,
      // and the entry is still returned.
      if (auto name = last_path_component(path); name && core::valid_utf8(*name)) entry.file_name = std::string(*name);
      if (S_ISDIR(st.st_mode)) {
        entry.kind = "directory";
      } else if (S_ISREG(st.st_mode)) {
        entry.kind = "file";
        entry.mime_type = std::string(mime_for_extension(path));
        entry.file_size = static_cast<std::uint64_t>(st.st_size);
      } else {
        // A FIFO, socket or device: staging it as a file would block its reader.
        entry.kind = "other";
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<void, int> write_file_atomically(const fs::path& target, std::string_view bytes) {
  // With empty options no mode is carried over from a file already at target; write_export_file is
  // the one that does that.
  auto written = core::atomic_write(target, bytes, {});
  if (!written) return std::unexpected(written.error().error_number);
  return {};
}

Result<void> write_export_file(const std::string& path, std::string_view content) {
  // Resolved before anything else: a rename onto the link's own path would replace the link with a
  // file.
  const fs::path target = replaced_file_target(path);
  std::optional<mode_t> mode;
  struct stat st {};
  // The mask drops the file-type bits and keeps the permissions with the set-ID and sticky bits:
  // 0100644 becomes 0644. With no regular file at the target, mode stays empty and no chmod is
  // done.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  // The hook works on the temporary file, so the new content already has the old mode when it
  // appears under the target's name. It refers to mode, which outlives the write.
  core::AtomicWriteOptions options;
  // The replacement gets the old file's mode (a failure leaves the mode a new file gets; the content is whole).
  if (mode) options.before_rename = [&](const fs::path& temp) { ::chmod(temp.c_str(), *mode); };
  auto written = core::atomic_write(target, content, options);
  if (!written) return fail("write file: {}", platform::os_error_text(written.error().error_number));
  return {};
}

}  // namespace tovik::desktop
