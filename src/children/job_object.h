// The job that holds the application's long-running children (the gateway, the agent backends and the sales
// agent) so that they end with the application, crash included.
//
// A child joins in two steps: prepare_for_job() before the spawn gives it its own process group and a
// parent-death signal (set from the long-lived spawner thread); assign_to_job_object() after the spawn records
// its group, which is killed when the application exits. The ACP adapter is never placed in the job: it ends at the
// end of its input, and its group is tied to the application's life by a guard of its own
// (platform::Command::end_group_with_application), which also ends what the adapter started.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/child_log.h"
#include "platform/process.h"
#include "platform/process_job.h"

namespace tovik::children {

using JobHandle = std::shared_ptr<platform::ProcessGroupJob>;

// The process-wide job, set up on the first call (setup makes it) and the same for every later call; null when
// it could not be set up. Its groups are killed when the process exits normally.
JobHandle init_job_object();

// Prepares a command for membership of the job. Does nothing when there is no job, or before setup made one.
void prepare_for_job(platform::Command& cmd);
void prepare_for_job(const JobHandle& job, platform::Command& cmd);

// Spawns a supervised child: no standard input, its output to the child log files named log_name, ended when its
// handle is dropped, and prepared for the job (the caller assigns it once it runs). The spawn's own error as it is.
// log_part, when given, is set to where this child's part of its log file begins (left empty when it has none).
Result<platform::Child> spawn_logged_for_job(platform::Command cmd, std::string_view log_name,
                                             std::optional<log::ChildLogPart>* log_part = nullptr);

// Places a spawned child in the job. Never fails to the caller: a child that cannot be placed is logged and
// left unprotected. Does nothing (and logs nothing) without a job.
void assign_to_job_object(const platform::Child& child);
void assign_to_job_object(const JobHandle& job, const platform::Child& child);

}  // namespace tovik::children
