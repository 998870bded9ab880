// Replacing a file that other programs read, so that a reader sees either the old content or the new, never a
// part: the bytes go to a temporary sibling (named by the caller), are flushed to disk, and the sibling is renamed
// over the target.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::core {

struct AtomicWriteOptions {
  // File name of the temporary sibling, in the target's folder (for example "auth.json.tmp").
  std::string temp_name;
  // The file holds a token or key: it is created readable and writable by its owner only (0600).
  bool secret = false;
  // For tests: runs once the temporary file is complete and synced, just before the rename.
  std::function<void()> before_rename;
};

struct AtomicWriteError {
  enum class Stage {
    CreateTemp,  // the temporary file could not be created or opened
    WriteTemp,   // writing, syncing or closing it failed
    Rename,      // it could not replace the target
  };
  Stage stage = Stage::CreateTemp;
  std::string system_error;  // the operating system's text for the failure
  int error_number = 0;      // its errno (EINVAL for a temporary name that cannot be used)
  std::filesystem::path temp_path;
  std::filesystem::path target;

  // "write temp file {temp}: {system error}" for the first two stages, "rename {temp} -> {target}: {system error}".
  Error to_error() const;
};

// The name of a temporary sibling of the file target_name for one write: "." + target_name + "." + unique +
// suffix (unique: a fresh UUID, for example; suffix: ".tmp" or ".part"), where target_name is cut to its first
// kTempNameStemBytes bytes (at a UTF-8 character boundary) so that the temporary can be created whatever the
// length of the target's name.
inline constexpr std::size_t kTempNameStemBytes = 64;
std::string temp_sibling_name(std::string_view target_name, std::string_view unique, std::string_view suffix);

// Writes bytes to target through the temporary sibling options.temp_name. The target's folder must exist. On any
// failure the target is left as it was and the temporary file is removed; a crash before the rename leaves the
// target whole (the temporary may remain, and the next write truncates it).
std::expected<void, AtomicWriteError> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                                   const AtomicWriteOptions& options);

}  // namespace tovik::core
