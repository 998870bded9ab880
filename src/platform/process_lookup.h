// Process lookups by id: this application's id, the image name, group and start time of any process (from
// /proc), and ending a process, or what is left of its process group, by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tovik::platform {

std::uint32_t current_process_id();

// The process image name: the file name of its executable, else the name the kernel keeps for it; nothing
// when the process does not exist or cannot be inspected.
std::optional<std::string> process_image_name(std::uint32_t pid);

// The start time of the process in clock ticks since boot, which with the id names one process for good.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  char state = '?';        // "R", "S", "Z" (exited, not yet reaped) and so on
  std::uint32_t ppid = 0;  // the parent
  std::uint32_t pgid = 0;
  std::uint32_t sid = 0;         // the session
  std::uint64_t start_time = 0;  // clock ticks since boot
};
// Nothing when the process does not exist (any more) or its record cannot be read.
std::optional<ProcessStat> process_stat(std::uint32_t pid);

// Every process id /proc lists. Fails with "list /proc: {system error}".
Result<std::vector<std::uint32_t>> listed_process_ids();

// When the system was last booted, in seconds since the Unix epoch; nothing when it cannot be read.
std::optional<std::int64_t> system_boot_time();

// Whether process group pgid has a member that has not exited (a zombie does not count). Only meaningful while
// something keeps the id from being reused, such as the group's leader not yet reaped.
bool group_has_running_members(std::uint32_t pgid);

// Ends a process by id with SIGKILL. Refuses pid <= 1 and the application's own process.
Result<void> end_process(std::uint32_t pid);

// Ends the process only while it is the one that started at `start_time`, and the members of its process group
// when it led one, all with SIGKILL. The group is ended also when the leader has gone and its group lives on
// (the leader has exited, the processes it started have not). Only members that started no earlier than
// `start_time` are ended: one that started before it never belonged to the recorded leader's group (a stranger
// that joined it, or the group is another program's that took the id since), nor does a group that a session
// leader made (its id is its session's, which a group made inside the application's session never has). A
// process that now has the id but another start time owns the id, and its group: nothing is ended. Answers
// whether anything was ended.
Result<bool> end_process_started_at(std::uint32_t pid, std::uint64_t start_time);

}  // namespace tovik::platform
