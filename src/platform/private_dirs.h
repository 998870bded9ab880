// Folders that hold what only our user may read: a cache of other people's media, copies of the user's files.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

namespace tovik::platform {

// Creates folder and each missing ancestor with mode 0700; a folder already there, the last one included, is left
// as it is. Answers the errno of the failure (ENOTDIR when a component is not a folder).
std::expected<void, int> create_missing_private_dirs(const std::filesystem::path& folder);

// Creates folder and each missing ancestor with mode 0700 (an existing ancestor is left as it is). The folder
// itself, when it is already there as a real directory of our user that others may enter or read, is narrowed to
// 0700: it holds only what we put there. Answers the errno of the failure (ENOTDIR when a component is not a
// folder).
std::expected<void, int> create_private_dirs(const std::filesystem::path& folder);

// Removes the files and links directly in folder (never a folder, nor what is below one), except those keep holds
// to (when given). A folder that cannot be listed, and a file that cannot be removed, are left as they are.
void remove_files_in(const std::filesystem::path& folder,
                     const std::function<bool(const std::filesystem::path&)>& keep = {});

}  // namespace tovik::platform
