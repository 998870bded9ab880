#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/unique_fd.h"

namespace tovik::platform {
namespace {

using Fault = FileReadFailure::Fault;

std::unexpected<FileReadFailure> os_failure(int error) { return std::unexpected(FileReadFailure{Fault::Os, error}); }
std::unexpected<FileReadFailure> out_of_memory() { return std::unexpected(FileReadFailure{Fault::OutOfMemory, 0}); }

}  // namespace

std::expected<UniqueFd, FileReadFailure> open_for_read(const std::filesystem::path& path, FileReadOptions options) {
  // A FIFO opened for reading waits for a writer, unless the open is non-blocking; the check below then refuses
  // it, and a regular file gets its blocking mode back (which reads of a regular file never needed anyway).
  const int flags = O_RDONLY | O_CLOEXEC | (options.regular_file_only ? O_NONBLOCK | O_NOCTTY : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return os_failure(errno);
  if (!options.regular_file_only) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadFailure{Fault::NotRegularFile, 0});
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return os_failure(errno);
  return fd;
}

std::expected<std::string, FileReadFailure> read_file(const std::filesystem::path& path, FileReadOptions options) {
  auto opened = open_for_read(path, options);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);

  // The size the file gives is taken in one piece before anything is read (or the read fails at once); bytes
  // past it come through a chunk appended at the end.
  std::string out;
  try {
    const auto size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size > out.max_size()) return out_of_memory();
    out.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::length_error&) {
    return out_of_memory();
  }
  std::size_t got = 0;
  std::array<char, 65536> chunk{};
  for (;;) {
    const bool in_buffer = got < out.size();
    char* dest = in_buffer ? out.data() + got : chunk.data();
    const std::size_t room = in_buffer ? out.size() - got : chunk.size();
    const ssize_t n = ::read(fd.get(), dest, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    if (in_buffer) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    try {
      out.append(chunk.data(), static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      return out_of_memory();
    } catch (const std::length_error&) {
      return out_of_memory();
    }
    got = out.size();
  }
  out.resize(got);
  return out;
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  auto data = read_file(path);
  if (data) return std::move(*data);
  return std::unexpected(data.error().fault == FileReadFailure::Fault::OutOfMemory ? ENOMEM : data.error().os_error);
}

}  // namespace tovik::platform
