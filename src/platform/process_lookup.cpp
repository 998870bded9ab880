#include "platform/process_lookup.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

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

template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  T value{};
  auto [ptr, err] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || err != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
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

std::optional<ProcessStat> process_stat(std::uint32_t pid) {
  if (!valid_target(pid) && pid != 1) return std::nullopt;
  const std::string stat = read_whole_file(fmt::format("/proc/{}/stat", pid)).value_or("");
  // The command name in parentheses may hold blanks and parentheses; the fields follow the last ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  ProcessStat out;
  // Field 3 (state) is the first after the name; the parent is field 4, the process group field 5, the session
  // field 6 and the start time field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 3) {
      if (field.size() != 1) return std::nullopt;
      out.state = field[0];
    } else if (i == 4) {
      auto ppid = parse_decimal<std::uint32_t>(field);
      if (!ppid) return std::nullopt;
      out.ppid = *ppid;
    } else if (i == 5) {
      auto pgid = parse_decimal<std::uint32_t>(field);
      if (!pgid) return std::nullopt;
      out.pgid = *pgid;
    } else if (i == 6) {
      auto sid = parse_decimal<std::uint32_t>(field);
      if (!sid) return std::nullopt;
      out.sid = *sid;
    } else if (i == 22) {
      auto ticks = parse_decimal<std::uint64_t>(field);
      if (!ticks) return std::nullopt;
      out.start_time = *ticks;
    }
  }
  return out;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  auto stat = process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

std::optional<std::int64_t> system_boot_time() {
  auto text = read_whole_file("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view key = "btime ";
    if (!line.starts_with(key)) continue;
    auto seconds = parse_decimal<std::uint64_t>(line.substr(key.size()));
    if (!seconds || *seconds > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*seconds);
  }
  return std::nullopt;
}

Result<std::vector<std::uint32_t>> listed_process_ids() {
  std::vector<std::uint32_t> out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (auto pid = parse_decimal<std::uint32_t>(it->path().filename().string())) out.push_back(*pid);
  }
  if (ec) return fail("list /proc: {}", ec.message());
  return out;
}

namespace {

struct GroupMember {
  UniqueFd pidfd;
  std::uint64_t start_time = 0;
};

// Process `pid` when it is a running member of group `pgid` that started no earlier than `since`. Its pidfd is
// opened before its record is read and found alive after: the record then describes the process the pidfd names,
// never one that was given the id after it had gone.
std::optional<GroupMember> open_group_member(std::uint32_t pid, std::uint32_t pgid, std::uint64_t since) {
  // Most processes are in other groups: they are passed over without a pidfd.
  if (auto seen = process_stat(pid); !seen || seen->pgid != pgid) return std::nullopt;
  UniqueFd fd(open_pidfd(pid));
  if (!fd) return std::nullopt;
  auto stat = process_stat(pid);
  if (pidfd_signal(fd.get(), 0) != 0) return std::nullopt;
  if (!stat || stat->pgid != pgid || stat->start_time < since || stat->state == 'Z' || stat->state == 'X') {
    return std::nullopt;
  }
  // A group whose id is its session's was made by a session leader, never inside the application's session.
  if (stat->sid == pgid) return std::nullopt;
  return GroupMember{std::move(fd), stat->start_time};
}

// A group scan stops after this many rounds even when members keep starting new ones.
constexpr int kMaxGroupRounds = 64;

// Ends the members of group `pgid` that started no earlier than its leader, which started at `leader_start`;
// `leader` is the leader's pidfd while it has not been reaped, else none. No process is given the id of a group
// that still has members, so the members are those of the group the leader made, or of a group a later holder
// of the id made and left: members that started before the leader never were its own (a stranger that joined
// the group) and are spared, and so are the members of a group a session leader made. Each round signals the
// members not yet seen; the next one finds those that were started meanwhile. Answers how many were ended;
// fails only when none was and a signal or the listing failed.
Result<std::size_t> end_group_members(std::uint32_t pgid, std::uint64_t leader_start, const UniqueFd& leader) {
  const std::uint32_t self = current_process_id();
  std::vector<std::pair<std::uint32_t, std::uint64_t>> ended;
  std::optional<Error> failure;
  for (int round = 0; round < kMaxGroupRounds; ++round) {
    // Another process has the id: the group has emptied, and a group of that id now is someone else's.
    const bool leader_unreaped = leader && pidfd_signal(leader.get(), 0) == 0;
    if (!leader_unreaped && process_stat(pgid)) break;
    auto ids = listed_process_ids();
    if (!ids) {
      failure = ids.error();
      break;
    }
    bool found = false;
    for (std::uint32_t pid : *ids) {
      if (pid == self || pid == pgid || !valid_target(pid)) continue;
      auto member = open_group_member(pid, pgid, leader_start);
      if (!member || std::ranges::find(ended, std::pair{pid, member->start_time}) != ended.end()) continue;
      if (pidfd_signal(member->pidfd.get(), SIGKILL) != 0) {
        if (errno != ESRCH && !failure) failure = Error(os_error_text(errno));
        continue;
      }
      ended.emplace_back(pid, member->start_time);
      found = true;
    }
    if (!found) break;
  }
  if (ended.empty() && failure) return fail(*failure);
  return ended.size();
}

}  // namespace

bool group_has_running_members(std::uint32_t pgid) {
  auto ids = listed_process_ids();
  if (!ids) return false;
  for (std::uint32_t pid : *ids) {
    auto stat = process_stat(pid);
    if (stat && stat->pgid == pgid && stat->state != 'Z' && stat->state != 'X') return true;
  }
  return false;
}

Result<void> end_process(std::uint32_t pid) {
  TRY(check_target(pid));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fail(os_error_text(errno));
  return {};
}

Result<bool> end_process_started_at(std::uint32_t pid, std::uint64_t start_time) {
  TRY(check_target(pid));
  const UniqueFd none;
  UniqueFd fd(open_pidfd(pid));
  if (!fd) {
    if (errno != ESRCH) return fail(os_error_text(errno));
    // The leader has gone; its group may live on.
    return TRY(end_group_members(pid, start_time, none)) > 0;
  }
  auto stat = process_stat(pid);
  // Still there after the read (running, or exited and not yet reaped): the id named the same process while we
  // read its record.
  if (pidfd_signal(fd.get(), 0) != 0) {
    if (errno != ESRCH) return fail(os_error_text(errno));
    return TRY(end_group_members(pid, start_time, none)) > 0;
  }
  if (!stat || stat->start_time != start_time) return false;
  // The leader first, so that it starts no member while its group is searched.
  if (pidfd_signal(fd.get(), SIGKILL) != 0) {
    if (errno == ESRCH) return false;
    return fail(os_error_text(errno));
  }
  if (stat->pgid == pid) (void)end_group_members(pid, start_time, fd);
  return true;
}

}  // namespace tovik::platform
