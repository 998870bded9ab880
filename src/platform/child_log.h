// The log files of child processes: "<name>.log" in the log folder, one per child, appended to and never
// truncated. Each start of a child writes a banner line naming the child and our own pid, and the child then
// writes its output straight into the file. When the file cannot be opened the child inherits our streams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace tovik::log {

// "\n===== <name> spawn pid=<pid> =====\n".
std::string child_log_banner(std::string_view name, pid_t pid);
// Whether a line of a child log (without its line breaks and surrounding white space) is such a banner.
bool is_child_log_banner(std::string_view line);

// Creates the log folder when missing, opens "<name>.log" in it for appending (created when missing) and writes
// the banner with our pid. The name must be a plain file-name part ("gateway", "sales-agent").
Result<platform::UniqueFd> open_child_log(std::string_view name);

// A child's standard streams: an open file for each, or none to inherit ours.
struct ChildStdio {
  std::optional<platform::UniqueFd> out;
  std::optional<platform::UniqueFd> err;
};

// Both streams of the child into its log file (two descriptors of the same file, both close-on-exec). When the
// file cannot be opened or its descriptor copied, logs a WARN and answers none for both.
ChildStdio child_stdio_from_log(std::string_view name);

// Only the child's standard error into its log file; none (inherit) with a WARN when it cannot be opened.
std::optional<platform::UniqueFd> child_stderr_from_log(std::string_view name);

// Where one child's part of its log file begins: the file and its size just after that child's banner.
struct ChildLogPart {
  std::filesystem::path file;
  std::uint64_t offset = 0;
};

// The file an open descriptor writes to, and its present size; none when either cannot be found.
std::optional<ChildLogPart> child_log_part_of(int fd);

// The last line of text a child wrote to its log file from part.offset on, before the banner of the next child to
// write there: blank lines skipped, white space trimmed, cut to 300 bytes (where a character starts) with "…"
// after; none when there is no such line or the file cannot be read. Reads at most 1 MiB.
std::optional<std::string> last_child_log_line(const ChildLogPart& part);

// Logs INFO "runtime layout": the log folder, the agent core folder and the interpreter about to be used, and
// which of them (and the core's virtual-environment and private interpreters) exist. Probes nothing when INFO
// is filtered out.
void log_runtime_layout(const std::filesystem::path& vantor_core_dir, const std::filesystem::path& python);

}  // namespace tovik::log
