// Copying one open file into another without holding it in memory: the data is moved by the kernel
// (copy_file_range) where it can be, else through one fixed buffer, and the holes of a sparse source stay holes in
// the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

namespace tovik::platform {

// Why copy_file_contents failed: the side that failed and the system's error number.
struct FileCopyFailure {
  enum class Side {
    Read,   // reading the source, or finding its data and holes
    Write,  // writing the target, or giving it its size
  };
  Side side = Side::Read;
  int os_error = 0;
};

struct FileCopyOptions {
  // Let the kernel copy (copy_file_range); off, every byte goes through the buffer.
  bool kernel_copy = true;
  // The one buffer of the fallback copy.
  std::size_t buffer_size = 1 << 20;
};

// Copies every byte of `from` (from offset 0 to its end, however far it grows meanwhile) to the same offsets of
// `to`, which should be empty; answers the number of bytes the copy holds (its size). Only the source's data
// is read: a hole (SEEK_DATA / SEEK_HOLE) is skipped and left a hole in the copy, whose size is set at the end.
// A source that cannot tell its holes, or gives no size (as the files of /proc), is read to its end. Neither
// file's offset is used or moved.
std::expected<std::uint64_t, FileCopyFailure> copy_file_contents(int from, int to, FileCopyOptions options = {});

}  // namespace tovik::platform
