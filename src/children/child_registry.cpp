#include "children/child_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>

#include "core/atomic_write.h"
#include "core/log.h"
#include "platform/file_read.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/unique_fd.h"

namespace tovik::children {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vantor_tovik_lib::children::child_registry";

std::mutex& registry_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<ChildRecord> parse_line(std::string_view line) {
  line = trim(line);
  std::size_t gap = 0;
  while (gap < line.size() && !is_blank(line[gap])) ++gap;
  auto pid = parse_unsigned<std::uint32_t>(line.substr(0, gap));
  if (!pid) return std::nullopt;
  ChildRecord r{*pid, std::nullopt};
  auto rest = trim(line.substr(gap));
  if (!rest.empty()) {
    auto start = parse_unsigned<std::uint64_t>(rest);
    if (!start) return std::nullopt;
    r.start_time = *start;
  }
  return r;
}

// Whether the record still names a running Python-like process that this application started.
bool still_ours(const ChildRecord& r) {
  return r.start_time && platform::process_start_time(r.pid) == r.start_time && is_python_like_process(r.pid);
}

// Whether the file was last written since the system started; so when the boot time or the file's cannot be read.
bool written_since_boot(const fs::path& path) {
  auto boot = platform::system_boot_time();
  struct stat st {};
  if (!boot || ::stat(path.c_str(), &st) != 0) return true;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) >= *boot;
}

}  // namespace

std::optional<fs::path> child_pids_path() {
  auto local = platform::local_data_dir();
  if (!local) return std::nullopt;
  return *local / "Tovik" / "child-pids.txt";
}

std::vector<ChildRecord> read_child_pids(const fs::path& path) {
  std::vector<ChildRecord> out;
  auto text = platform::read_whole_file(path);
  if (!text) return out;  // missing or unreadable (a folder, for instance): no records
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    if (auto r = parse_line(rest.substr(0, eol))) out.push_back(*r);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
  }
  return out;
}

Result<void> write_child_pids(const fs::path& path, const std::vector<ChildRecord>& records) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("create {}: {}", path.parent_path().string(), ec.message());
  }
  std::string text;
  for (const auto& r : records) {
    text += r.start_time ? fmt::format("{} {}\n", r.pid, *r.start_time) : fmt::format("{}\n", r.pid);
  }
  auto written = core::atomic_write(path, text, {});
  if (!written) {
    const auto& e = written.error();
    if (e.stage == core::AtomicWriteError::Stage::Rename) return fail("replace {}: {}", path.string(), e.system_error);
    return fail("write {}: {}", e.temp_path.string(), e.system_error);
  }
  return {};
}

bool is_python_like_name(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.starts_with("python") || lower == "py.exe" || lower.starts_with("uvicorn");
}

bool is_python_like_process(std::uint32_t pid) {
  auto name = platform::process_image_name(pid);
  return name && is_python_like_name(*name);
}

void record_child_pid(const fs::path& path, std::uint32_t pid) {
  std::lock_guard lock(registry_lock());
  std::vector<ChildRecord> kept;
  for (const auto& r : read_child_pids(path)) {
    if (r.pid != pid && still_ours(r)) kept.push_back(r);
  }
  // A child that is already gone has nothing left to protect; its id is not kept without its start time.
  if (auto started = platform::process_start_time(pid)) kept.push_back({pid, *started});
  if (auto written = write_child_pids(path, kept); !written) {
    log::warn(kTarget, "child_registry: failed to record pid", {{"pid", pid}, {"error", written.error()}});
  }
}

void record_child_pid(std::uint32_t pid) {
  if (auto path = child_pids_path()) record_child_pid(*path, pid);
}

void reap_orphan_children(const fs::path& path, const OrphanKiller& kill) {
  std::lock_guard lock(registry_lock());
  auto listed = read_child_pids(path);
  if (listed.empty()) return;
  const std::uint32_t self = platform::current_process_id();
  // Written before the system last started, the file names no process that runs now: the ids and groups it
  // lists may all belong to other programs since.
  const bool this_boot = written_since_boot(path);
  std::vector<ChildRecord> failed;
  std::size_t count = 0;
  for (const auto& r : listed) {
    if (!this_boot || r.pid == self || !r.start_time) continue;
    // A process with the id is ended only while it is a Python child; without one, what is left of its
    // group is (the killer spares members older than the recorded child).
    if (platform::process_stat(r.pid) && !is_python_like_process(r.pid)) continue;
    auto ended = kill(r.pid, *r.start_time);
    if (!ended) {
      log::warn(kTarget, "child_registry: failed to kill orphan", {{"pid", r.pid}, {"error", ended.error()}});
      failed.push_back(r);
    } else if (*ended) {
      ++count;
      log::warn(kTarget, "child_registry: reaped orphaned child from a prior session", {{"pid", r.pid}});
    }
  }
  if (auto written = write_child_pids(path, failed); !written) {
    log::warn(kTarget, "child_registry: failed to clear registry after reap", {{"error", written.error()}});
  }
  if (count > 0) {
    log::info(kTarget, "child_registry: reaped orphaned child process(es) from a prior session", {{"count", count}});
  }
}

void reap_orphan_children() {
  if (auto path = child_pids_path()) reap_orphan_children(*path, platform::end_process_started_at);
}

}  // namespace tovik::children
