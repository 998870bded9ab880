// The job that holds the application's long-running children (the chat adapter, the gateway, the agent backends
// and the sales agent) and everything they start, so that they end with the application, however it ends
// (platform/job_keeper.h).
//
// A child joins in two steps: prepare_for_job() before the spawn gives it its own process group (so that a stop
// reaches it with everything it started) and the job's variable in its environment (so that the keeper ends it,
// and whatever it starts, when the application has gone); assign_to_job_object() after the spawn checks that it
// did join.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/child_log.h"
#include "platform/process.h"

namespace tovik::children {

// The job: the keeper that ends its processes.
struct Job {
  std::uint32_t keeper = 0;
};
using JobHandle = std::shared_ptr<const Job>;

// The process-wide job, set up on the first call (setup makes it) and the same for every later call; null when
// the application runs without a keeper.
JobHandle init_job_object();

// Prepares a command for membership of the job: its own process group, and the job's variable when there is a job
// (none before setup made one).
void prepare_for_job(platform::Command& cmd);
void prepare_for_job(const JobHandle& job, platform::Command& cmd);

// Spawns a supervised child: no standard input, its output to the child log files named log_name, ended when its
// handle is dropped, and prepared for the job (the caller assigns it once it runs). The spawn's own error as it is.
// log_part, when given, is set to where this child's part of its log file begins (left empty when it has none).
Result<platform::Child> spawn_logged_for_job(platform::Command cmd, std::string_view log_name,
                                             std::optional<log::ChildLogPart>* log_part = nullptr);

// Checks that a spawned child is in the job. Never fails to the caller: a child that is not is logged and left
// unprotected. Does nothing (and logs nothing) without a job.
void assign_to_job_object(const platform::Child& child);
void assign_to_job_object(const JobHandle& job, const platform::Child& child);

}  // namespace tovik::children
