#include "platform/private_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovik::platform {

std::expected<void, int> create_missing_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return std::unexpected(errno);
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  }
  return {};
}

std::expected<void, int> create_private_dirs(const std::filesystem::path& folder) {
  if (auto made = create_missing_private_dirs(folder); !made) return made;
  // A folder made just now is 0700 at most (the umask only takes bits away), so only one that was there is narrowed.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(folder.c_str(), st.st_mode & 07700);
  return {};
}

}  // namespace tovik::platform
