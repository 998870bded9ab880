// A set of child process groups that end with the application.
//
// A child joins at spawn time (Command::die_with_parent: its own process group and a parent-death signal) and
// is then added here. end_all() kills every group whose leader has not been reaped, leader included; the
// application calls it on its way out. When the application dies without running it, the parent-death
// signal still ends each leader.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace tovik::platform {

class ProcessGroupJob {
 public:
  // Adds the group led by `pid`, whose pidfd is handed over. Fails when the process does not lead its own
  // group (it was not started for the job). Members whose leaders have been reaped are dropped on the way.
  Result<void> add(std::uint32_t pid, UniqueFd pidfd);
  // SIGKILL to every group whose leader is still there (running or not yet reaped), and to the leader.
  void end_all();
  // The groups still recorded.
  std::size_t size() const;

 private:
  struct Member {
    std::uint32_t pid;
    UniqueFd pidfd;
  };
  mutable std::mutex mutex_;
  std::vector<Member> members_;
};

}  // namespace tovik::platform
