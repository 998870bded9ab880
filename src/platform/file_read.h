// Reading a whole file with the operating system's own error number, for callers that tell "missing" apart from
// other failures and word their errors themselves.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace tovik::platform {

// Every byte of the file, or the errno of the open or read that failed (ENOENT when it does not exist, EISDIR
// when it is a folder, ENOMEM when the bytes do not fit in memory).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Why read_file failed.
struct FileReadFailure {
  enum class Fault {
    Os,              // the open, the status or a read failed: os_error says why
    NotRegularFile,  // regular_file_only, and the path names something else (a folder, a FIFO, a device)
    OutOfMemory,     // the bytes do not fit in memory
  };
  Fault fault = Fault::Os;
  int os_error = 0;
};

struct FileReadOptions {
  // Only a regular file is read; the open never waits (a path that has become a FIFO meanwhile has no writer to
  // wait for) and the buffer for the size the file gives is taken before the first read.
  bool regular_file_only = false;
};

// The file opened for reading (close-on-exec, blocking reads). With regular_file_only the open itself never waits
// and anything but a regular file is refused as NotRegularFile.
std::expected<UniqueFd, FileReadFailure> open_for_read(const std::filesystem::path& path, FileReadOptions options = {});

// Every byte of the file. The file may grow or shrink while it is read, and a size of 0 (as in /proc) says
// nothing: the read goes on to the end either way.
std::expected<std::string, FileReadFailure> read_file(const std::filesystem::path& path, FileReadOptions options = {});

}  // namespace tovik::platform
