// Paths of an installation that stay valid when the application is updated.
//
// The per-user installation keeps every version in a folder of its own (app-<version>.<random>) beside a link,
// "current", naming the one in use; an update copies the new version next to the old one, switches the link and
// removes the old folder. A path inside the running version's folder is therefore gone after the next update, while
// the same path through "current" still leads to the installed version. The Debian package's folder never moves.
//
// Thread-safety: any thread; reads the file system only.
#pragma once

#include <filesystem>
#include <string_view>

namespace tovik::platform {

// The name of the link to the version in use, beside the version folders.
inline constexpr const char* kCurrentVersionLink = "current";
// How every version folder's name begins.
inline constexpr const char* kVersionFolderPrefix = "app-";

// `path` spelled through the installation's "current" link when it lies inside the version folder that link names
// (an ancestor "app-..." whose parent holds a "current" link to that very folder); otherwise `path` unchanged (a
// Debian package, a build folder, a version that is no longer the current one).
std::filesystem::path stable_install_path(const std::filesystem::path& path);

// The path that starts the running program again: argv0 as the desktop or a shell ran it (made absolute against
// cwd when it holds a "/", else looked up in the ":"-separated search_path) when it leads to `executable` (the
// running program's file, links resolved), so that the menu entry's path, and with it the process's name, is kept;
// otherwise `executable` through stable_install_path. Taken at start: a later update may replace what it names.
// Whether `path` is the place of `shipped` inside another version folder of the same per-user installation: `shipped`
// lies in a version folder whose parent holds the "current" link, and `path` is the same place below another
// "app-..." folder of that parent (what an earlier version of the installation shipped there). Lexical, apart from
// the link's presence.
bool same_place_in_another_version(const std::filesystem::path& path, const std::filesystem::path& shipped);

// The folder the program was started in as the user named it: `pwd` (the shell's $PWD) when it is absolute, holds
// no "." or ".." and is the same folder as `physical` (a link to it included, as "current" is), else `physical`.
// A link named here keeps leading to what it names later, where its target may be gone.
std::filesystem::path start_folder(const char* pwd, const std::filesystem::path& physical);

std::filesystem::path restart_program_path(std::string_view argv0, std::string_view search_path,
                                           const std::filesystem::path& cwd, const std::filesystem::path& executable);

}  // namespace tovik::platform
