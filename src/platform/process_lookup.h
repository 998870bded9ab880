// Process lookups by id: this application's id, the image name and start time of any process (from /proc), and
// ending a process by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace tovik::platform {

std::uint32_t current_process_id();

// The process image name: the file name of its executable, else the name the kernel keeps for it; nothing
// when the process does not exist or cannot be inspected.
std::optional<std::string> process_image_name(std::uint32_t pid);

// The start time of the process in clock ticks since boot, which with the id names one process for good.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// Ends a process by id with SIGKILL. Refuses pid <= 1 and the application's own process.
Result<void> end_process(std::uint32_t pid);

// Ends the process only while it is the one that started at `start_time`, with its process group when it
// leads one. Answers false when no such process runs any more (nothing is ended).
Result<bool> end_process_started_at(std::uint32_t pid, std::uint64_t start_time);

}  // namespace tovik::platform
