/*
 * Moves between paths inside a version folder and the link beside it by climbing from a path
 * through its ancestors until one has the version prefix and such a link as its sibling.
 * restart_program_path prefers the spelling the program was started with and falls back on
 * stable_install_path. What cannot be confirmed on disk is no error here: the caller gets a path
 * it passed in, or false.
 */
#include "platform/install_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

namespace tovik::platform {

namespace fs = std::filesystem;

fs::path stable_install_path(const fs::path& path) {
  if (!path.is_absolute()) return path;
  std::error_code ec;
  for (fs::path folder = path; folder.has_relative_path(); folder = folder.parent_path()) {
    if (!folder.filename().string().starts_with(kVersionFolderPrefix)) continue;
    const fs::path link = folder.parent_path() / kCurrentVersionLink;
    // symlink_status looks at the link itself, so a real folder of that name does not count; a
    // missing one lets the climb go on to outer folders.
    if (!fs::is_symlink(fs::symlink_status(link, ec))) continue;
    if (!fs::equivalent(link, folder, ec) || ec) continue;
    const fs::path inside = path.lexically_relative(folder);
    // With the link naming /x/app-1, /x/app-1/bin/t becomes /x/current/bin/t. The version folder
    // itself gives ".", which must not be appended.
    return inside == "." ? link : link / inside;
  }
  return path;
}

bool same_place_in_another_version(const fs::path& path, const fs::path& shipped) {
  if (!path.is_absolute() || !shipped.is_absolute()) return false;
  fs::path given = path.lexically_normal();
  // A trailing slash leaves an empty last component, which would spoil the comparison at the end.
  if (!given.has_filename()) given = given.parent_path();
  std::error_code ec;
  for (fs::path folder = shipped.lexically_normal(); folder.has_relative_path(); folder = folder.parent_path()) {
    if (!folder.filename().string().starts_with(kVersionFolderPrefix)) continue;
    const fs::path root = folder.parent_path();
    if (!fs::is_symlink(fs::symlink_status(root / kCurrentVersionLink, ec))) continue;
    const fs::path inside = shipped.lexically_normal().lexically_relative(folder);
    const fs::path other = given.lexically_relative(root);
    if (other.empty() || other.begin() == other.end()) return false;
    const std::string name = other.begin()->string();
    // A path outside root starts with ".." here and so fails the prefix test.
    if (!name.starts_with(kVersionFolderPrefix) || name == folder.filename().string()) return false;
    return other.lexically_relative(name) == inside;
  }
  return false;
}

fs::path start_folder(const char* pwd, const fs::path& physical) {
  if (!pwd || *pwd != '/') return physical;
  const fs::path named(pwd);
  for (const auto& part : named)
    if (part == "." || part == "..") return physical;
  struct stat a {
  }, b{};
  // stat follows links, so a name that goes through a link matches the folder it leads to.
  if (::stat(named.c_str(), &a) != 0 || ::stat(physical.c_str(), &b) != 0) return physical;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return physical;
  return named;
}

namespace {

std::optional<fs::path> program_named(std::string_view argv0, std::string_view search_path, const fs::path& cwd) {
  if (argv0.empty()) return std::nullopt;
  if (argv0.find('/') != std::string_view::npos) {
    const fs::path given{std::string(argv0)};
    return given.is_absolute() ? given : cwd / given;
  }
  while (true) {
    const std::size_t end = search_path.find(':');
    const std::string_view dir = search_path.substr(0, end);
    // An empty entry is the working folder, as the shell reads it.
    const fs::path candidate = (dir.empty() ? cwd : fs::path(std::string(dir))) / std::string(argv0);
    // A relative search entry such as "bin" gives a relative candidate, which is skipped.
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(end + 1);
  }
}

}  // namespace

fs::path restart_program_path(std::string_view argv0, std::string_view search_path, const fs::path& cwd,
                              const fs::path& executable) {
  std::error_code ec;
  // Comparing file identity keeps the name of a link to the program, yet rejects another program
  // of the same name found earlier in the search path.
  if (auto named = program_named(argv0, search_path, cwd); named && fs::equivalent(*named, executable, ec) && !ec)
    return named->lexically_normal();
  return stable_install_path(executable);
}

}  // namespace tovik::platform
