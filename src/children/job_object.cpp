#include "children/job_object.h"

#include <mutex>

#include "core/log.h"
#include "platform/child_log.h"
#include "platform/job_keeper.h"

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

// The job as setup left it; null before setup or without a keeper.
JobHandle current_job() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.job;
}

JobHandle create_job() {
  if (auto started = platform::start_spawner(); !started) {
    log::warn(kJobTarget, "process spawner failed to start; orphan children won't be auto-killed on crash",
              {{"error", started.error()}});
    return nullptr;
  }
  auto keeper = platform::job_keeper();
  if (!keeper) {
    log::warn(kJobTarget, "no job keeper runs; orphan children won't be auto-killed on crash");
    return nullptr;
  }
  log::info(kJobTarget, "child job set up: children will be killed on parent exit", {{"keeper", *keeper}});
  return std::make_shared<const Job>(Job{*keeper});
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
  cmd.own_process_group();
  if (job) cmd.env(platform::kJobVariable, std::to_string(job->keeper));
}

void prepare_for_job(platform::Command& cmd) { prepare_for_job(current_job(), cmd); }

void assign_to_job_object(const JobHandle& job, const platform::Child& child) {
  if (!job) return;
  const std::uint32_t pid = child.id();
  if (!child.leads_own_group()) {
    log::warn(kJobTarget, "the child was not started for the job (child won't be auto-killed)", {{"pid", pid}});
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
