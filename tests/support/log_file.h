// Sends the process's log to a file that a test reads back: appended to, without colour.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <utility>

#include "core/log.h"

namespace tovik::testing {

inline void log_to_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  log::LoggerOptions options;
  options.stderr_fd = fd;
  options.stderr_color = false;
  auto logger = log::Logger::create(std::move(options));
  if (logger) log::install_default(std::move(*logger));
}

}  // namespace tovik::testing
