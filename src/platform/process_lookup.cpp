#include "platform/process_lookup.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "platform/file_read.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tovik::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

bool valid_target(std::uint32_t pid) { return pid > 1 && pid <= static_cast<std::uint32_t>(INT_MAX); }

Result<void> check_target(std::uint32_t pid) {
  if (!valid_target(pid)) return fail("refusing to end process {}: not a user process", pid);
  if (pid == current_process_id()) return fail("refusing to end process {}: it is this application", pid);
  return {};
}

}  // namespace

std::optional<std::string> process_image_name(std::uint32_t pid) {
  if (!valid_target(pid) && pid != 1) return std::nullopt;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (!ec) {
    std::string name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    if (!name.empty()) return name;
  }
  auto comm = read_whole_file(fmt::format("/proc/{}/comm", pid));
  if (!comm) return std::nullopt;
  std::string name = comm->substr(0, comm->find('\n'));
  if (!name.empty()) return name;
  return std::nullopt;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (!valid_target(pid) && pid != 1) return std::nullopt;
  const std::string stat = read_whole_file(fmt::format("/proc/{}/stat", pid)).value_or("");
  // The command name in parentheses may hold blanks and parentheses; the fields follow the last ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  auto [ptr, err] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (err != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return ticks;
}

Result<void> end_process(std::uint32_t pid) {
  TRY(check_target(pid));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fail(os_error_text(errno));
  return {};
}

Result<bool> end_process_started_at(std::uint32_t pid, std::uint64_t start_time) {
  TRY(check_target(pid));
  UniqueFd fd(open_pidfd(pid));
  if (!fd) {
    if (errno == ESRCH) return false;
    return fail(os_error_text(errno));
  }
  auto started = process_start_time(pid);
  // Still alive after the read: the id named the same process while we read its start time.
  if (pidfd_signal(fd.get(), 0) != 0) {
    if (errno == ESRCH) return false;
    return fail(os_error_text(errno));
  }
  if (!started || *started != start_time) return false;
  if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) ::kill(-static_cast<pid_t>(pid), SIGKILL);
  if (pidfd_signal(fd.get(), SIGKILL) != 0) {
    if (errno == ESRCH) return false;
    return fail(os_error_text(errno));
  }
  return true;
}

}  // namespace tovik::platform
