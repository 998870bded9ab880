// The child registry "child-pids.txt": the children this application started, so that the next start can end
// the ones that outlived it.
//
// Each line holds a process id and, beside it, the process's start time in clock ticks since boot ("4242
// 123456\n"); the pair names one process for good, so a recorded id that the system has since given to
// another program is never ended. The file lives in "Tovik" under the local data folder. One process-wide lock
// serialises every read-modify-write of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovik::children {

struct ChildRecord {
  std::uint32_t pid = 0;
  // Start time in clock ticks since boot; none on a line that gives only the id.
  std::optional<std::uint64_t> start_time;

  friend bool operator==(const ChildRecord&, const ChildRecord&) = default;
};

// "Tovik/child-pids.txt" under the local data folder; none when that folder cannot be resolved.
std::optional<std::filesystem::path> child_pids_path();

// The records in file order. Lenient: each line is trimmed; its id must be a decimal unsigned 32-bit number (a
// leading "+" allowed) and the start time, when present after blanks, a decimal number; other lines are
// skipped. A missing or unreadable file gives an empty list.
std::vector<ChildRecord> read_child_pids(const std::filesystem::path& path);

// Writes the records through core::atomic_write (a temporary sibling of the write's own, then a rename); creates
// the folder. Errors: "write {temporary}: {}", "replace {file}: {}".
Result<void> write_child_pids(const std::filesystem::path& path, const std::vector<ChildRecord>& records);

// Whether an image name looks like a Python or uvicorn program: its last path component, lower-cased, starts
// with "python" or "uvicorn", or is "py.exe".
bool is_python_like_name(std::string_view image_name);
bool is_python_like_process(std::uint32_t pid);

// Records a child just spawned. Listed children that have ended, or whose id now names another process, are
// dropped on the way. Never fails to the caller.
void record_child_pid(std::uint32_t pid);
void record_child_pid(const std::filesystem::path& path, std::uint32_t pid);

// Ends the processes listed by an earlier run that are still the ones it started and look like Python, and the
// groups of listed children that have exited while members of their group live on, then leaves the file holding
// only the ones that could not be ended. A file written before the system last started ends nothing. Run once at
// start-up, before any child.
using OrphanKiller = std::function<Result<bool>(std::uint32_t pid, std::uint64_t start_time)>;
void reap_orphan_children();
void reap_orphan_children(const std::filesystem::path& path, const OrphanKiller& kill);

}  // namespace tovik::children
