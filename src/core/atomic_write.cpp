#include "core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tovik::core {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool valid_temp_name(std::string_view name, const std::filesystem::path& target) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != target.filename().string();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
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
  const std::string_view temp_name = options.temp_name;
  std::filesystem::path folder = target.parent_path();
  std::filesystem::path temp = (folder.empty() ? std::filesystem::path(".") : folder) / std::string(temp_name);
  auto failure = [&](AtomicWriteError::Stage stage, std::string text, int err) {
    return std::unexpected(AtomicWriteError{stage, std::move(text), err, temp, target});
  };

  if (!valid_temp_name(temp_name, target)) {
    return failure(AtomicWriteError::Stage::CreateTemp, fmt::format("invalid temporary file name \"{}\"", temp_name),
                   EINVAL);
  }

  const bool secret = options.secret;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666);
  if (fd < 0) {
    const int err = errno;
    return failure(AtomicWriteError::Stage::CreateTemp, errno_text(err), err);
  }

  auto abandon = [&](AtomicWriteError::Stage stage, int err, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return failure(stage, errno_text(err), err);
  };

  // A temporary file left by an earlier crash keeps its old mode through O_TRUNC.
  if (secret && ::fchmod(fd, 0600) != 0) return abandon(AtomicWriteError::Stage::WriteTemp, errno, true);
  if (!write_all(fd, bytes)) return abandon(AtomicWriteError::Stage::WriteTemp, errno, true);
  if (::fsync(fd) != 0) return abandon(AtomicWriteError::Stage::WriteTemp, errno, true);
  if (::close(fd) != 0) return abandon(AtomicWriteError::Stage::WriteTemp, errno, false);

  if (options.before_rename) options.before_rename();

  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(AtomicWriteError::Stage::Rename, errno, false);
  sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
  return {};
}

}  // namespace tovik::core
