// What several benchmarks share: the process's memory figures, a quiet run of a helper program, a line read from a
// pipe, and an in-memory shell that counts its events instead of keeping them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "shell/headless/headless_shell.h"

namespace tovik::bench {

// One field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or 0.
inline std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  return 0;
}

// The extra memory of what runs while it lives: the peak is reset when it is made (where the system allows).
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    reset_ = clear.good();
    before_rss_ = status_bytes("VmRSS");
    before_hwm_ = status_bytes("VmHWM");
  }
  // The peak's growth past the size before; with the peak reset, the peak less the size before.
  std::uint64_t extra() const {
    const std::uint64_t hwm = status_bytes("VmHWM");
    const std::uint64_t base = reset_ ? before_rss_ : before_hwm_;
    return hwm > base ? hwm - base : 0;
  }
  bool reset() const { return reset_; }

 private:
  bool reset_ = false;
  std::uint64_t before_rss_ = 0;
  std::uint64_t before_hwm_ = 0;
};

// Runs argv (a program and its arguments) with null input and output; none when it ran and succeeded, else why not.
inline std::optional<std::string> run_quietly(std::vector<std::string> argv) {
  const std::string program = argv.front();
  platform::Command cmd(program);
  argv.erase(argv.begin());
  cmd.args(argv).stdin_stream(platform::Stdio::null()).stdout_stream(platform::Stdio::null());
  auto child = platform::spawn(std::move(cmd));
  if (!child) return child.error().text();
  auto status = child->wait();
  if (!status || !status->success()) return "failed: " + program;
  return std::nullopt;
}

// Writes size bytes (a multiple of 512 KiB) of the same pseudo-random data every run to path; false when the
// write failed.
inline bool write_random_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out.flush());
}

// One line from fd, without its line break ("" at the end of the input).
inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A shell that only counts the events (the in-memory shell keeps them all, which would be counted as ours).
class CountingShell : public shell::HeadlessShell {
 public:
  void emit(std::string_view, nlohmann::ordered_json) override { events.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> events{0};
};

}  // namespace tovik::bench
