// Replacing a file that other programs read, so that a reader sees either the old content or the new, never a
// part: the bytes go to a temporary sibling of this write's own, created exclusively, are flushed to disk, and the
// sibling is renamed over the target. Writes of one file within the process take turns.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::core {

struct AtomicWriteOptions {
  // The file holds a token or key: it is created readable and writable by its owner only (0600).
  bool secret = false;
  // Runs with the temporary's path once the file is complete and synced, just before the rename (with the target's
  // turn held: it must not write files through atomic_write).
  std::function<void(const std::filesystem::path& temp)> before_rename;
};

struct AtomicWriteError {
  enum class Stage {
    CreateTemp,  // the temporary file could not be created or opened
    WriteTemp,   // writing, syncing or closing it failed
    Rename,      // it could not replace the target
  };
  Stage stage = Stage::CreateTemp;
  std::string system_error;  // the operating system's text for the failure
  int error_number = 0;      // its errno (EINVAL for a target without a file name)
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

// Writes bytes to target through the temporary sibling temp_sibling_name(target's name, "{pid}-{n}", ".tmp") (the
// writing process's id and the number of the write within it, so a temporary left behind tells whose it was),
// created with O_EXCL (a name already taken, say by a temporary a crash left, moves on to the next number), so two
// writes never share one. Writes of one target within the process are ordered: one at a time, by a lock on the
// target's absolute path. The target's folder must exist. On any failure the target is left as it was and the
// temporary file is removed; a crash before the rename leaves the target whole (the temporary may remain).
std::expected<void, AtomicWriteError> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                                   const AtomicWriteOptions& options);

}  // namespace tovik::core
