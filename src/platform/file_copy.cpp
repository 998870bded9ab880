#include "platform/file_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

namespace tovik::platform {
namespace {

using Side = FileCopyFailure::Side;

constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();
// The most one kernel copy is asked for (it may do less).
constexpr std::uint64_t kKernelChunk = std::uint64_t{1} << 30;

std::unexpected<FileCopyFailure> failure(Side side, int error) { return std::unexpected(FileCopyFailure{side, error}); }

// Copies byte ranges of one source into one target at the same offsets.
class RangeCopier {
 public:
  RangeCopier(int from, int to, FileCopyOptions options)
      : from_(from),
        to_(to),
        kernel_(options.kernel_copy),
        buffer_size_(std::max<std::size_t>(options.buffer_size, 1)) {}

  // Copies [begin, end) (end kToTheEnd: up to the source's end) and answers the offset reached: end, or where
  // the source ended first.
  std::expected<std::uint64_t, FileCopyFailure> copy(std::uint64_t begin, std::uint64_t end) {
    std::uint64_t at = begin;
    bool kernel = kernel_;
    while (at < end) {
      if (kernel) {
        auto in = static_cast<off_t>(at);
        auto out = static_cast<off_t>(at);
        const auto want = static_cast<std::size_t>(std::min(end - at, kKernelChunk));
        const ssize_t n = ::copy_file_range(from_, &in, to_, &out, want, 0);
        if (n > 0) {
          at += static_cast<std::uint64_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing copied: the source's end, or a file system that copies nothing for files that give no size;
        // the buffer tells the two apart. A failure: a copy the kernel cannot make between these two files, or
        // a fault that the buffer meets again and names the side of.
        if (n < 0) kernel_ = false;
        kernel = false;
        continue;
      }
      if (!buffer_) buffer_ = std::make_unique<char[]>(buffer_size_);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer_size_));
      const ssize_t n = ::pread(from_, buffer_.get(), want, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure(Side::Read, errno);
      }
      if (n == 0) break;
      auto written = write_at(at, static_cast<std::size_t>(n));
      if (!written) return std::unexpected(written.error());
      at += static_cast<std::uint64_t>(n);
    }
    return at;
  }

 private:
  std::expected<void, FileCopyFailure> write_at(std::uint64_t at, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(to_, buffer_.get() + done, size - done, static_cast<off_t>(at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure(Side::Write, errno);
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  int from_;
  int to_;
  bool kernel_;
  std::size_t buffer_size_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

std::expected<std::uint64_t, FileCopyFailure> copy_file_contents(int from, int to, FileCopyOptions options) {
  RangeCopier copier(from, to, options);
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  for (;;) {
    const off_t data = ::lseek(from, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data from `at` on: the rest, if any, is a hole
      // Holes cannot be told apart here: everything from `at` to the end is read.
      auto reached = copier.copy(at, kToTheEnd);
      if (!reached) return std::unexpected(reached.error());
      size = std::max(size, *reached);
      break;
    }
    const off_t hole = ::lseek(from, data, SEEK_HOLE);
    const std::uint64_t end = hole < 0 ? kToTheEnd : static_cast<std::uint64_t>(hole);
    auto reached = copier.copy(static_cast<std::uint64_t>(data), end);
    if (!reached) return std::unexpected(reached.error());
    size = std::max(size, *reached);
    if (*reached < end) break;  // the source ended before the data did: it shrank meanwhile
    at = end;
  }

  // A source that ends in a hole is longer than its last data.
  struct stat st {};
  if (::fstat(from, &st) != 0) return failure(Side::Read, errno);
  if (S_ISREG(st.st_mode)) size = std::max(size, static_cast<std::uint64_t>(st.st_size));
  if (::ftruncate(to, static_cast<off_t>(size)) != 0) return failure(Side::Write, errno);
  return size;
}

}  // namespace tovik::platform
