#include "platform/process_job.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/process.h"

namespace tovik::platform {
namespace {

// The leader has not been reaped: its id still names it, and the group it leads.
bool leader_present(const UniqueFd& pidfd) { return pidfd_signal(pidfd.get(), 0) == 0; }

}  // namespace

Result<void> ProcessGroupJob::add(std::uint32_t pid, UniqueFd pidfd) {
  if (!pidfd || pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return fail("no such child process");
  if (!leader_present(pidfd)) return fail(os_error_text(errno));
  if (::getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid)) {
    return fail("process {} does not lead a process group of its own", pid);
  }
  std::lock_guard lock(mutex_);
  std::erase_if(members_, [](const Member& m) { return !leader_present(m.pidfd); });
  members_.push_back({pid, std::move(pidfd)});
  return {};
}

void ProcessGroupJob::end_all() {
  std::lock_guard lock(mutex_);
  for (auto& m : members_) {
    if (!leader_present(m.pidfd)) continue;
    ::kill(-static_cast<pid_t>(m.pid), SIGKILL);
    pidfd_signal(m.pidfd.get(), SIGKILL);
  }
  members_.clear();
}

std::size_t ProcessGroupJob::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

}  // namespace tovik::platform
