// Folders that hold what only our user may read: a cache of other people's media, copies of the user's files.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace tovik::platform {

// Creates folder and each missing ancestor with mode 0700; a folder already there, the last one included, is left
// as it is. Answers the errno of the failure (ENOTDIR when a component is not a folder).
std::expected<void, int> create_missing_private_dirs(const std::filesystem::path& folder);

// Creates folder and each missing ancestor with mode 0700 (an existing ancestor is left as it is). The folder
// itself, when it is already there as a real directory of our user that others may enter or read, is narrowed to
// 0700: it holds only what we put there. Answers the errno of the failure (ENOTDIR when a component is not a
// folder).
std::expected<void, int> create_private_dirs(const std::filesystem::path& folder);

// Opens folder, made with mode 0700 when missing and `create` is set (its parent must exist), for work relative to
// it: a folder we empty or write into must be a real directory of our user. A symbolic link there, anything else
// that is not a directory, or another user's directory is refused with a sentence that names it, and nothing it
// leads to is opened. A missing folder without `create`: an empty descriptor, no error.
Result<UniqueFd> open_own_folder(const std::filesystem::path& folder, bool create);

// Removes the files and links directly in the open folder dir (never a folder, nor what is below one), except those
// keep holds to (given the entry's name). Links are removed as links. A file that cannot be removed is left.
void remove_files_at(int dir, const std::function<bool(std::string_view name)>& keep = {});

// Both: the files of folder, when it is there and a real directory of ours; the sentence of open_own_folder
// otherwise, with nothing removed.
Result<void> remove_files_in(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view name)>& keep = {});

}  // namespace tovik::platform
