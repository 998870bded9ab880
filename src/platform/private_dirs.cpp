#include "platform/private_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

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

void remove_files_in(const std::filesystem::path& folder,
                     const std::function<bool(const std::filesystem::path&)>& keep) {
  namespace fs = std::filesystem;
  // Listed first, removed afterwards: removing while listing may skip entries.
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  for (const auto& path : found) {
    if (keep && keep(path)) continue;
    std::error_code sec;
    if (fs::is_directory(fs::symlink_status(path, sec)) || sec) continue;
    fs::remove(path, sec);
  }
}

}  // namespace tovik::platform
