#include "platform/private_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovik::platform {

std::expected<void, int> create_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path at;
  bool created = false;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      created = true;
      continue;
    }
    if (errno != EEXIST) return std::unexpected(errno);
    created = false;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  }
  if (created || folder.empty()) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(folder.c_str(), st.st_mode & 07700);
  return {};
}

}  // namespace tovik::platform
