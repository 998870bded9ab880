// A fixture process that joins a process group on request, for the tests that end what is left of a group.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_lookup.h"
#include "support/child_io.h"

namespace tovik::testing {

// Runs child_probe.py "join": up once constructed; joins a group on request and then answers each line, so that
// a test can tell it was spared (a killed process answers nothing: its output ends).
class GroupJoiner {
 public:
  GroupJoiner() {
    platform::ignore_sigpipe();
    platform::Command cmd(python());
    cmd.arg(child_probe()).arg("join");
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    auto child = platform::spawn(std::move(cmd));
    if (!child) {
      ADD_FAILURE() << child.error().text();
      return;
    }
    child_ = std::move(*child);
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    EXPECT_EQ(read_line(out_.get()), "pid " + std::to_string(pid()));
    start_time_ = platform::process_start_time(pid()).value_or(0);
  }

  std::uint32_t pid() const { return child_ ? child_->id() : 0; }
  std::uint64_t start_time() const { return start_time_; }
  int pidfd() const { return child_ ? child_->pidfd() : -1; }

  // Joins group pgid (of the same session); true once it has.
  bool join(std::uint32_t pgid) { return say(std::to_string(pgid)) && read_line(out_.get()) == "joined"; }

  // Whether it still runs and answers.
  bool answers() { return say("ping") && read_line(out_.get()) == "echo ping"; }

 private:
  bool say(const std::string& text) {
    std::string line = text + "\n";
    return ::write(in_.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  std::optional<platform::Child> child_;
  platform::UniqueFd in_, out_;
  std::uint64_t start_time_ = 0;
};

// Holds a pidfd and kills its process when dropped, so that a failed test leaves no process behind.
struct KilledOnDrop {
  platform::UniqueFd pidfd;
  explicit KilledOnDrop(std::uint32_t pid) : pidfd(platform::open_pidfd(pid)) {}
  ~KilledOnDrop() {
    if (pidfd) platform::pidfd_signal(pidfd.get(), SIGKILL);
  }
  KilledOnDrop(const KilledOnDrop&) = delete;
  KilledOnDrop& operator=(const KilledOnDrop&) = delete;
};

// The processes of group pgid that have not exited (an exited one not yet reaped does not count).
inline std::vector<std::uint32_t> live_group_members(std::uint32_t pgid) {
  std::vector<std::uint32_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    auto stat = platform::process_stat(pid);
    if (stat && stat->pgid == pgid && stat->state != 'Z' && stat->state != 'X') out.push_back(pid);
  }
  return out;
}

}  // namespace tovik::testing
