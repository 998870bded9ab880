// Child processes.
//
// A child is started with an explicit environment, working folder and standard streams. Every descriptor the
// application holds is close-on-exec, so a child sees only the three streams it was given; its signal mask
// and dispositions are reset to the defaults (the application itself ignores SIGPIPE, its children do not).
// All forks happen on one long-lived spawner thread, which also reaps the children whose handles were
// dropped. A child never sees the application's keeper variable (platform/job_keeper.h).
//
// A Child owns a pidfd. Waiting, killing and reaping go through it, so a process id that the system has
// reused is never signalled by mistake.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "platform/env_overlay.h"
#include "platform/unique_fd.h"

namespace tovik::platform {

// The text of an operating-system error number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

class Child;

// The pidfd system calls, called directly: -1 with errno on failure. A pidfd names one process for good, so
// a signal sent through it never reaches a process that reused the id.
int open_pidfd(std::uint32_t pid);
int pidfd_signal(int pidfd, int signal);

// A second, close-on-exec descriptor of the same open file.
Result<UniqueFd> duplicate_fd(int fd);

// What one standard stream of a child is connected to.
class Stdio {
 public:
  enum class Kind { inherit, null, piped, fd };

  // The application's own stream.
  static Stdio inherit() { return Stdio(Kind::inherit); }
  // /dev/null.
  static Stdio null() { return Stdio(Kind::null); }
  // A pipe whose other end the Child hands out (take_stdin and so on).
  static Stdio piped() { return Stdio(Kind::piped); }
  // An open file (a log file, for instance); the child gets it, the application's copy is closed at spawn.
  static Stdio file(UniqueFd fd) {
    Stdio s(Kind::fd);
    s.fd_ = std::move(fd);
    return s;
  }

  // An open file when there is one, else the application's own stream (a child log that could not be opened).
  static Stdio file_or_inherit(std::optional<UniqueFd> fd) { return fd ? file(std::move(*fd)) : inherit(); }

  Kind kind() const { return kind_; }
  const UniqueFd& fd() const { return fd_; }
  UniqueFd take_fd() { return std::move(fd_); }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_;
  UniqueFd fd_;
};

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(code, 0, false); }
  static ExitStatus signaled(int signal, bool core_dumped = false) { return ExitStatus(-1, signal, core_dumped); }

  // The exit code, when the child exited rather than being ended by a signal.
  std::optional<int> code() const { return signal_ == 0 ? std::optional<int>(code_) : std::nullopt; }
  std::optional<int> signal() const { return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt; }
  bool success() const { return signal_ == 0 && code_ == 0; }

  // "exit code: 3"; for a child ended by a signal "signal: 9 (SIGKILL)", with " (core dumped)" when it did.
  std::string text() const;
  // The exit code in its optional form: "Some(3)", or "None" for a child ended by a signal.
  std::string code_debug() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(int code, int signal, bool core) : code_(code), signal_(signal), core_(core) {}
  int code_;
  int signal_;
  bool core_;
};

// A child process under construction. The environment starts as the application's (process environment
// plus overlay) and is passed to the child exactly as it stands at spawn.
class Command {
 public:
  explicit Command(std::filesystem::path program);

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& as);
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string_view name);
  Command& env_clear();
  Command& current_dir(std::filesystem::path dir);
  Command& stdin_stream(Stdio s);
  Command& stdout_stream(Stdio s);
  Command& stderr_stream(Stdio s);
  // The child leads a process group of its own, so that it and everything it starts can be ended together.
  Command& own_process_group(bool on = true);
  // Dropping the Child ends the process (and its group when it leads one) unless it has already exited.
  Command& kill_on_drop(bool on = true);

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const EnvMap& environment() const { return env_; }
  std::optional<std::string> env_value(std::string_view name) const;
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  bool leads_own_group() const { return own_group_; }

 private:
  friend Result<Child> spawn(Command&& cmd);
  std::filesystem::path program_;
  std::vector<std::string> args_;
  EnvMap env_;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::inherit();
  Stdio stdout_ = Stdio::inherit();
  Stdio stderr_ = Stdio::inherit();
  bool own_group_ = false;
  bool kill_on_drop_ = false;
};

// A started child process. Not copyable; methods may be called from any thread.
class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends the process first when kill-on-drop was asked for; a child that has not been reaped is handed to
  // the spawner thread, which reaps it when it exits.
  ~Child();

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
  // The pidfd, valid as long as the Child lives.
  int pidfd() const { return pidfd_.get(); }
  bool leads_own_group() const { return own_group_; }

  // The application's ends of piped streams; empty when the stream was not piped or was taken already.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Without waiting: the exit status when the child has exited (it is then reaped), nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has exited.
  Result<ExitStatus> wait();
  // Waits on the caller's executor without blocking a thread and without polling: the pidfd becomes readable
  // when the child exits. The Child must outlive the wait.
  boost::asio::awaitable<Result<ExitStatus>> async_wait();
  // The same without reaping the child: once it has exited it stays a zombie until it is reaped (try_wait,
  // wait, async_wait, or the spawner thread after the Child is dropped), so that its id, and its group's, cannot be
  // given to another process meanwhile and kill() and terminate() still reach its group.
  boost::asio::awaitable<Result<ExitStatus>> async_exited();
  // Sends SIGKILL, to the whole group when the child leads one. A child already reaped is left alone and
  // counts as success.
  Result<void> kill();
  // The same with SIGTERM, so that the child may end in its own way.
  Result<void> terminate();
  // The exit status once the child has been reaped.
  std::optional<ExitStatus> exit_status() const;

  void set_kill_on_drop(bool on) { kill_on_drop_ = on; }

 private:
  friend Result<Child> spawn(Command&& cmd);
  Child() = default;
  Result<std::optional<ExitStatus>> reap_locked(bool block);
  Result<void> send_signal(int signo);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  bool own_group_ = false;
  bool kill_on_drop_ = false;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::optional<ExitStatus> status_;
};

// Starts the child. The command's stream descriptors are handed over and closed here.
Result<Child> spawn(Command&& cmd);

// Starts the spawner thread now rather than at the first spawn; fails when the thread cannot be started.
Result<void> start_spawner();

// Makes the application ignore SIGPIPE (a write to a closed pipe then fails with EPIPE instead of ending the
// process). Children are started with the default disposition regardless.
void ignore_sigpipe();

// Ends and reaps every child process this process still has (before it replaces itself with a new image, whose
// code would never wait for them): each is asked to end (SIGTERM), given up to grace, then killed. Answers how many
// there were.
std::size_t end_own_children(std::chrono::milliseconds grace);

}  // namespace tovik::platform
