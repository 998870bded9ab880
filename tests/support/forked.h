// Runs part of a test in a forked copy of the test process, so that what it changes process-wide (the
// environment, the one process-wide logger, settings backends) stays there.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/log.h"
#include "support/child_io.h"

namespace tovik::testing {

// Runs body in the copy; with log_dir, the copy's logger writes there and what it logged is answered.
// The copy's test failures fail the calling test.
inline std::string run_forked(const std::function<void()>& body,
                              const std::optional<std::filesystem::path>& log_dir = std::nullopt) {
  if (log_dir) std::filesystem::create_directories(*log_dir);
  // Only the forking thread lives on in the copy, and a lock another thread held at the fork stays held there (the
  // sanitizer's allocator lock included). The logger's worker is the one thread of ours that is busy unasked, so it
  // is let go idle first; the tests fork while their other threads wait.
  log::flush();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (log_dir) {
      log::LoggerOptions options;
      options.file_dir = *log_dir;
      options.stderr_fd = -1;
      auto logger = log::Logger::create(std::move(options));
      if (!logger || !log::install_default(std::move(*logger))) ::_exit(3);
    }
    body();
    log::flush();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forked copy failed, status " << status;
  std::string all;
  if (log_dir && std::filesystem::exists(*log_dir)) {
    for (const auto& e : std::filesystem::directory_iterator(*log_dir)) all += slurp(e.path());
  }
  return all;
}

// What body logged in the copy, with its logger writing to dir.
inline std::string run_forked_logged(const std::filesystem::path& dir, const std::function<void()>& body) {
  return run_forked(body, dir);
}

}  // namespace tovik::testing
