/*
 * Makes folders that only our user may enter, and empties them without following links.
 * open_own_folder turns a path into a checked descriptor, remove_files_in hands that descriptor to
 * remove_files_at, and from there each entry is reached relative to it, so replacing the path
 * later does not redirect the removal.
 */
#include "platform/private_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tovik::platform {

std::expected<void, int> create_missing_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    // For /a/b the loop tries /, /a and /a/b in turn. Calling mkdir first and looking only after
    // EEXIST leaves no gap between a check and the creation when another process makes the same
    // folder.
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return std::unexpected(errno);
    struct stat st {};
    // stat follows links, so a link that leads to a folder passes as a component.
    if (::stat(at.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  }
  return {};
}

std::expected<void, int> create_private_dirs(const std::filesystem::path& folder) {
  if (auto made = create_missing_private_dirs(folder); !made) return made;
  // A folder made just now is 0700 at most (the umask only takes bits away), so only one that was there is narrowed.
  struct stat st {};
  // lstat keeps the mode change away from a link in the last place. The mask drops the group and
  // other bits and keeps the rest: 0755 becomes 0700, 01777 becomes 01700.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(folder.c_str(), st.st_mode & 07700);
  return {};
}

Result<UniqueFd> open_own_folder(const std::filesystem::path& folder, bool create) {
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("create {}: {}", folder.string(), os_error_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT && !create) return UniqueFd();
    return fail("{}: {}", folder.string(), os_error_text(errno));
  }
  // One test for three moments: the path before opening, the path after a failed open, and the
  // opened descriptor. nullopt means the folder is accepted.
  const auto refused = [&](const struct stat& s) -> std::optional<std::string> {
    if (S_ISLNK(s.st_mode))
      return fmt::format("{} is a symbolic link, not a folder of ours; it is left alone", folder.string());
    if (!S_ISDIR(s.st_mode)) return fmt::format("{} is not a folder; it is left alone", folder.string());
    if (s.st_uid != ::geteuid())
      return fmt::format("{} belongs to uid {}, not to us (uid {}); it is left alone", folder.string(), s.st_uid,
                         ::geteuid());
    return std::nullopt;
  };
  if (auto why = refused(st)) return fail(std::move(*why));
  // Opened without following a link, and checked again: what was looked at above may have been replaced since.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat now {};
      if (::lstat(folder.c_str(), &now) == 0)
        if (auto why = refused(now)) return fail(std::move(*why));
    }
    return fail("open {}: {}", folder.string(), os_error_text(errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail("open {}: {}", folder.string(), os_error_text(errno));
  if (auto why = refused(opened)) return fail(std::move(*why));
  return fd;
}

void remove_files_at(int dir, const std::function<bool(std::string_view name)>& keep) {
  // The listing gets a descriptor of its own (closedir closes it); dir stays open for the caller.
  const int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  ::rewinddir(d);
  // Listed first, removed afterwards: removing while listing may skip entries.
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") found.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : found) {
    // An empty keep holds to nothing; the test comes first because calling an empty std::function
    // throws.
    if (keep && keep(name)) continue;
    struct stat st {};
    // Without following, a link to a folder counts as a link and is removed, while the folder
    // stays. An entry gone since the listing is skipped.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    ::unlinkat(dir, name.c_str(), 0);
  }
}

Result<void> remove_files_in(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view name)>& keep) {
  auto dir = TRY(open_own_folder(folder, false));
  // An empty descriptor means the folder is missing, which counts as success.
  if (dir) remove_files_at(dir.get(), keep);
  return {};
}

}  // namespace tovik::platform
