#include "children/job_object.h"

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "platform/child_log.h"

namespace tovik::children {
namespace {

constexpr std::string_view kJobTarget = "vantor_tovik_lib::children::job_object::imp";

struct Slot {
  std::once_flag once;
  std::mutex mutex;
  JobHandle job;
};

Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

// The job as setup left it; null before setup or when it could not be made.
JobHandle current_job() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.job;
}

void end_job_at_exit() {
  if (auto job = current_job()) job->end_all();
}

JobHandle create_job() {
  if (auto started = platform::start_spawner(); !started) {
    log::warn(kJobTarget, "process spawner failed to start; orphan children won't be auto-killed on crash",
              {{"error", started.error()}});
    return nullptr;
  }
  auto job = std::make_shared<platform::ProcessGroupJob>();
  if (std::atexit(end_job_at_exit) != 0) {
    log::warn(kJobTarget, "registering the end of the child process groups at exit failed");
    return nullptr;
  }
  log::info(kJobTarget, "child process groups set up: children will be killed on parent exit");
  return job;
}

}  // namespace

JobHandle init_job_object() {
  auto& s = slot();
  std::call_once(s.once, [&s] {
    auto job = create_job();
    std::lock_guard lock(s.mutex);
    s.job = std::move(job);
  });
  return current_job();
}

void prepare_for_job(const JobHandle& job, platform::Command& cmd) {
  if (job) cmd.die_with_parent(true);
}

void prepare_for_job(platform::Command& cmd) { prepare_for_job(current_job(), cmd); }

void assign_to_job_object(const JobHandle& job, const platform::Child& child) {
  if (!job) return;
  const std::uint32_t pid = child.id();
  auto pidfd = platform::duplicate_fd(child.pidfd());
  if (!pidfd) {
    log::warn(kJobTarget, "duplicating the child's pidfd for its process group failed", {{"pid", pid}});
    return;
  }
  if (auto added = job->add(pid, std::move(*pidfd)); !added) {
    log::warn(kJobTarget, "adding the child to the process groups failed (child won't be auto-killed)", {{"pid", pid}});
  }
}

void assign_to_job_object(const platform::Child& child) { assign_to_job_object(current_job(), child); }

Result<platform::Child> spawn_logged_for_job(platform::Command cmd, std::string_view log_name,
                                             std::optional<log::ChildLogPart>* log_part) {
  auto stdio = log::child_stdio_from_log(log_name);
  if (log_part) *log_part = stdio.out ? log::child_log_part_of(stdio.out->get()) : std::nullopt;
  cmd.stdin_stream(platform::Stdio::null())
      .stdout_stream(platform::Stdio::file_or_inherit(std::move(stdio.out)))
      .stderr_stream(platform::Stdio::file_or_inherit(std::move(stdio.err)))
      .kill_on_drop();
  prepare_for_job(cmd);
  return platform::spawn(std::move(cmd));
}

}  // namespace tovik::children
