/*
 * Replaces a file by writing a temporary sibling and renaming it over the target. The target's
 * turn is held from the temporary's creation until the folder is synced. The steps must stay in
 * order: the data is synced before the rename, or a crash could leave the target's name on content
 * that never reached the disk. A failing step goes through one exit that removes the temporary and
 * reports the stage.
 */
#include "core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tovik::core {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The turn of a target: one of a fixed set of locks, picked by the target's absolute path. Two targets may share
// a lock, which only makes their writes take turns; nothing holds two of them.
std::mutex& write_turn(const std::filesystem::path& target) {
  static std::array<std::mutex, 64> locks;
  std::error_code ec;
  // Made absolute and normalized so that "cfg/./a" and "cfg/a" pick the same lock.
  std::filesystem::path key = std::filesystem::absolute(target, ec);
  if (ec) key = target;
  return locks[std::hash<std::string>{}(key.lexically_normal().string()) % locks.size()];
}

// Atomic because writes of different targets can run at the same time under different locks.
std::atomic<std::uint64_t> g_write_number{0};

// The temporary of one write, created exclusively; a name already taken gives way to the next number.
int create_temp(const std::filesystem::path& folder, const std::string& target_name, mode_t mode,
                std::filesystem::path& temp) {
  const pid_t pid = ::getpid();
  for (int attempt = 0;; ++attempt) {
    const std::string unique = fmt::format("{}-{}", pid, g_write_number.fetch_add(1));
    temp = folder / temp_sibling_name(target_name, unique, ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // Only a taken name is tried again, up to 101 names in all; another error returns -1 at once.
    if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may write fewer bytes than asked, so the loop goes on with what is left. An
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself durable. A failure here changes nothing about the outcome: the rename has happened.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string temp_sibling_name(std::string_view target_name, std::string_view unique, std::string_view suffix) {
  std::string_view stem = target_name;
  if (stem.size() > kTempNameStemBytes) {
    stem = stem.substr(0, kTempNameStemBytes);
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    std::size_t end = stem.size();
    // Looks at the first byte cut off: if it is a continuation byte, the cut splits a character.
    // With a two-byte character at bytes 63 and 64, byte 64 is a continuation, so end drops to 63,
    // the lead byte, and the stem keeps 63 bytes. Three steps are enough, as a UTF-8 character has
    // at most three continuation bytes.
    for (std::size_t back = 0; back < 3 && end > 0; ++back) {
      if ((static_cast<unsigned char>(target_name[end]) & 0xC0) != 0x80) break;
      --end;
    }
    stem = stem.substr(0, end);
  }
  std::string name;
  name.reserve(1 + stem.size() + 1 + unique.size() + suffix.size());
  name.append(".").append(stem).append(".").append(unique).append(suffix);
  return name;
}

Error AtomicWriteError::to_error() const {
  Error e(system_error);
  if (stage == Stage::Rename)
    return std::move(e).context(fmt::format("rename {} -> {}", temp_path.string(), target.string()));
  return std::move(e).context(fmt::format("write temp file {}", temp_path.string()));
}

std::expected<void, AtomicWriteError> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                                   const AtomicWriteOptions& options) {
  const std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const std::string target_name = target.filename().string();
  // Starts as the folder, which is what an error reports if the name check fails. The failure
  // lambda holds temp by reference and so sees the path that create_temp stores later.
  std::filesystem::path temp = folder;
  auto failure = [&](AtomicWriteError::Stage stage, std::string text, int err) {
    return std::unexpected(AtomicWriteError{stage, std::move(text), err, temp, target});
  };

  // A target ending in a slash has an empty file name, and the two dot names stand for folders.
  if (target_name.empty() || target_name == "." || target_name == "..")
    return failure(AtomicWriteError::Stage::CreateTemp, fmt::format("invalid file name \"{}\"", target_name), EINVAL);

  std::lock_guard turn(write_turn(target));
  const bool secret = options.secret;
  // The process's umask narrows these bits further. The target ends up with the mode of this new
  // file, not that of the file it replaces.
  int fd = create_temp(folder, target_name, secret ? 0600 : 0666, temp);
  if (fd < 0) {
    const int err = errno;
    return failure(AtomicWriteError::Stage::CreateTemp, errno_text(err), err);
  }

  // err is passed by value, so the close and unlink here cannot overwrite the errno being
  // reported. open is false once close has been called, even if it failed, because the descriptor
  // number may already belong to another file.
  auto abandon = [&](AtomicWriteError::Stage stage, int err, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return failure(stage, errno_text(err), err);
  };

  if (!write_all(fd, bytes)) return abandon(AtomicWriteError::Stage::WriteTemp, errno, true);
  if (::fsync(fd) != 0) return abandon(AtomicWriteError::Stage::WriteTemp, errno, true);
  // Some file systems report a delayed write error only on close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) return abandon(AtomicWriteError::Stage::WriteTemp, errno, false);

  if (options.before_rename) options.before_rename(temp);

  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(AtomicWriteError::Stage::Rename, errno, false);
  sync_folder(folder);
  return {};
}

}  // namespace tovik::core
