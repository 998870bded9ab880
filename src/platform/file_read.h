// Reading a whole file with the operating system's own error number, for callers that tell "missing" apart from
// other failures and word their errors themselves.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tovik::platform {

// Every byte of the file, or the errno of the open or read that failed (ENOENT when it does not exist, EISDIR
// when it is a folder).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace tovik::platform
