/*
 * Starts child processes and follows them until they are reaped. spawn() turns a Command into
 * plain argument, environment and descriptor arrays and has the Spawner thread fork; the child
 * reports a failure before exec through a close-on-exec pipe, and a pidfd is opened before the
 * Child is handed out. From then on the Child's mutex guards its reaping, after which status_
 * holds the answer and signals are no longer sent. A Child dropped before that gives its pidfd to
 * the Spawner, whose poll loop collects the process. end_own_children() works apart from this, by
 * process id.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/file_read.h"
#include "platform/job_keeper.h"
#include "platform/process_lookup.h"

#ifndef P_PIDFD
// The kernel's id type for waiting on a pidfd, for headers without this macro. It is then a plain
// int, so the waitid calls cast it to idtype_t.
#define P_PIDFD 3
#endif

namespace tovik::platform {

namespace asio = boost::asio;

std::string os_error_text(int err) {
  // strerrordesc_np answers null for a number it does not know, which gives "Unknown error (os
  // error 9999)" for 9999.
  return fmt::format("{} (os error {})", ::strerrordesc_np(err) ? ::strerrordesc_np(err) : "Unknown error", err);
}

int open_pidfd(std::uint32_t pid) {
  // A larger value would turn negative in pid_t. Such ids are answered like a process that does
  // not exist, without a system call.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

int pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

Result<UniqueFd> duplicate_fd(int fd) {
  // The flag is set in the same call that makes the copy, so a fork on another thread cannot pass
  // the copy through an exec in between.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error_text(errno));
  return UniqueFd(copy);
}

// ---------------------------------------------------------------------------------------------------------
// ExitStatus

std::string ExitStatus::text() const {
  // signal_ is 0 exactly when the child exited by itself, so it decides which of the two fields
  // counts.
  if (signal_ == 0) return fmt::format("exit code: {}", code_);
  // Null for signals without an abbreviation, such as the real-time ones; the text then has the
  // number alone.
  const char* abbrev = ::sigabbrev_np(signal_);
  std::string out = abbrev ? fmt::format("signal: {} (SIG{})", signal_, abbrev) : fmt::format("signal: {}", signal_);
  if (core_) out += " (core dumped)";
  return out;
}

std::string ExitStatus::code_debug() const {
  if (signal_ != 0) return "None";
  return fmt::format("Some({})", code_);
}

namespace {

ExitStatus status_from(const siginfo_t& si) {
  // si_status holds the exit code for CLD_EXITED and the signal number otherwise. The waits here
  // ask for WEXITED only, so the default case is a child killed without a core dump.
  switch (si.si_code) {
    case CLD_EXITED:
      return ExitStatus::exited(si.si_status);
    case CLD_DUMPED:
      return ExitStatus::signaled(si.si_status, true);
    default:
      return ExitStatus::signaled(si.si_status, false);
  }
}

// ---------------------------------------------------------------------------------------------------------
// The spawner thread: forks every child and reaps the ones whose handles were dropped.

class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: it reaps children whose handles were dropped for as long as the process runs. A forked
    // copy of the application has no spawner thread (only the forking thread survives a fork), so it makes its own.
    static std::mutex m;
    static Spawner* s = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(m);
    // In a forked copy getpid() differs from owner, so the inherited object, whose thread does not
    // exist there, is replaced and not deleted.
    if (s == nullptr || owner != ::getpid()) {
      s = new Spawner();
      owner = ::getpid();
    }
    return *s;
  }

  // Runs `task` on the spawner thread and waits for it.
  template <typename T>
  T run(std::function<T()> task) {
    // Blocks the caller until the task has run, and an exception thrown by the task comes out of
    // fut.get(). It must not be called from the spawner thread itself, which would wait for a task
    // that only it can run. The queue holds std::function, which needs a copyable callable, so the
    // move-only packaged_task is captured by reference.
    std::packaged_task<T()> pt(std::move(task));
    auto fut = pt.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([&pt] { pt(); });
    }
    wake();
    return fut.get();
  }

  // Reaps the child behind `pidfd` once it exits.
  void adopt(UniqueFd pidfd) {
    {
      // Queued under the mutex first, then woken: the loop must find the descriptor when it looks.
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(pidfd));
    }
    wake();
  }

 private:
  Spawner() {
    wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The thread takes no signals meant for the process; children start with every signal blocked and
    // unblock them only after their dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so all signals are blocked just around the
    // creation and the caller's mask is put back afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void wake() {
    // The eventfd adds up writes, so several wakes before the loop runs become one readable event,
    // and a single read sets the count back to 0.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
  }

  void loop() {
    std::vector<UniqueFd> adopted;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      // Slot 0 is the wake descriptor, so adopted[i - 1] belongs to fds[i]; the reaping below
      // relies on this offset.
      fds.push_back({wake_fd_.get(), POLLIN, 0});
      for (const auto& fd : adopted) fds.push_back({fd.get(), POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) continue;
      // The count is cleared before the queues are emptied. Work queued after the swap below
      // leaves the eventfd readable again, so the next poll returns at once; in the opposite order
      // such a wake could be lost.
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(wake_fd_.get(), &count, sizeof count);
      }
      // Reap the adopted children that have exited.
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        siginfo_t si{};
        int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fds[i].fd), &si, WEXITED | WNOHANG);
        // With WNOHANG a result of 0 and si_pid 0 means the child still runs, so it stays. ECHILD
        // means it was reaped elsewhere and there is nothing left to wait for.
        if ((rc == 0 && si.si_pid != 0) || (rc < 0 && errno == ECHILD))
          adopted.erase(adopted.begin() + static_cast<long>(i - 1));
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and run without it, so other threads can queue work while a
        // fork is under way.
        tasks.swap(tasks_);
        // These are polled from the next round on. A child that has already exited is not missed,
        // since its pidfd stays readable.
        for (auto& fd : incoming_) adopted.push_back(std::move(fd));
        incoming_.clear();
      }
      for (auto& t : tasks) t();
    }
  }

  UniqueFd wake_fd_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<UniqueFd> incoming_;
};

// ---------------------------------------------------------------------------------------------------------
// Spawning

struct Prepared {
  std::string path;
  // The two storage vectors own the text that argv and envp point into, so they must not change
  // once the pointers are taken. All of it is built before the fork, because the child may not
  // allocate.
  std::vector<std::string> argv_storage;
  std::vector<std::string> envp_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  bool has_cwd = false;
  int child_fd[3] = {-1, -1, -1};  // -1: inherit
  bool own_group = false;
};

enum Stage : int { stage_group = 1, stage_stdio, stage_chdir, stage_exec };

[[noreturn]] void child_fail(int errpipe, int stage, int err) {
  // Two ints in one write, far below PIPE_BUF, so they arrive together. The child then leaves by
  // _exit, which skips the application's exit handlers and the flushing of its copied stdio
  // buffers.
  int buf[2] = {stage, err};
  [[maybe_unused]] auto n = ::write(errpipe, buf, sizeof buf);
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void child_main(const Prepared& p, int errpipe) {
  struct sigaction dfl;
  ::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // An ignored signal stays ignored across exec, so SIGPIPE in particular has to be reset here.
  // SIGKILL and SIGSTOP cannot be changed.
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);
  }
  if (p.own_group && ::setpgid(0, 0) != 0) child_fail(errpipe, stage_group, errno);
  int src[3] = {p.child_fd[0], p.child_fd[1], p.child_fd[2]};
  // Sources in 0 to 2 are first moved to 3 or above. If stdin came from 5 and stdout from 0,
  // dup2(5, 0) would otherwise overwrite the source of stdout. It also avoids dup2 of a descriptor
  // onto itself, which would leave close-on-exec set.
  for (int& fd : src) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) child_fail(errpipe, stage_stdio, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    // The copy made by dup2 does not carry close-on-exec, so it survives the exec while its source
    // closes. A source of -1 leaves the inherited stream in place.
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) child_fail(errpipe, stage_stdio, errno);
  }
  if (p.has_cwd && ::chdir(p.cwd.c_str()) != 0) child_fail(errpipe, stage_chdir, errno);
  // Whatever a library opened without close-on-exec stays with us.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // The fallback for kernels that refuse close_range or its flag. Descriptors are marked rather
    // than closed because the error pipe is still needed if execve fails.
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  // Unblocked only now, when every handler of the application has been reset; a signal pending
  // since the fork acts with its default disposition.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  // Reached only when execve failed, since a successful one does not return.
  child_fail(errpipe, stage_exec, errno);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a folder, else the first executable match along PATH (the
// child's PATH when its environment has one, else the application's).
Result<std::string> resolve_program(const Command& cmd) {
  std::string prog = cmd.program().string();
  if (prog.empty()) return fail(os_error_text(ENOENT));
  // A name with a slash is not checked here, so a wrong one surfaces as the errno of execve. That
  // call comes after chdir, so a relative path is taken from the child's working folder.
  if (prog.find('/') != std::string::npos) return prog;
  auto path = cmd.env_value("PATH");
  if (!path) path = env_var("PATH");
  if (path) {
    std::string_view rest(*path);
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // For the program x and the PATH /a::/b the candidates are /a/x, x and /b/x.
      std::string candidate = dir.empty() ? prog : fmt::format("{}/{}", dir, prog);
      if (is_executable_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return fail(os_error_text(ENOENT));
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Forks and execs on the spawner thread; answers the child's pid or the failure of any step before exec.
Result<pid_t> fork_exec(const Prepared& p) {
  auto errpipe = TRY(make_pipe());
  pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) child_main(p, errpipe.second.get());
  // Our write end must be closed before reading, or the read below would not see the end of the
  // pipe when the child's copy closes.
  errpipe.second.reset();
  int buf[2];
  ssize_t got = 0;
  while (true) {
    ssize_t n =
        ::read(errpipe.first.get(), reinterpret_cast<char*>(buf) + got, sizeof buf - static_cast<std::size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
    if (got == sizeof buf) break;
  }
  // End of file with no bytes means that exec succeeded and closed the child's write end.
  if (got == 0) return pid;
  int status;
  // The failed child is reaped here, as no Child will exist to do it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof buf) return fail("child failed before exec");
  return fail(os_error_text(buf[1]));
}

// Waits, on the calling coroutine's executor, until the process descriptor is readable: its process has ended.
asio::awaitable<Result<void>> ended_or_failed(int pidfd) {
  // stream_descriptor closes what it is given, so it gets a duplicate and the Child keeps its
  // pidfd.
  int fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return fail(os_error_text(errno));
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  boost::system::error_code ec;
  co_await sd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Command

Command::Command(std::filesystem::path program) : program_(std::move(program)), env_(app_environment()) {
  // The environment is copied at construction, so later changes to the application's do not show
  // here. env() could still add the keeper variable again.
  env_remove(kKeeperVariable);
}

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::args(const std::vector<std::string>& as) {
  args_.insert(args_.end(), as.begin(), as.end());
  return *this;
}
Command& Command::env(std::string name, std::string value) {
  env_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}
Command& Command::env_remove(std::string_view name) {
  if (auto it = env_.find(name); it != env_.end()) env_.erase(it);
  return *this;
}
Command& Command::env_clear() {
  env_.clear();
  return *this;
}
Command& Command::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}
Command& Command::stdin_stream(Stdio s) {
  stdin_ = std::move(s);
  return *this;
}
Command& Command::stdout_stream(Stdio s) {
  stdout_ = std::move(s);
  return *this;
}
Command& Command::stderr_stream(Stdio s) {
  stderr_ = std::move(s);
  return *this;
}
Command& Command::own_process_group(bool on) {
  own_group_ = on;
  return *this;
}
Command& Command::kill_on_drop(bool on) {
  kill_on_drop_ = on;
  return *this;
}

std::optional<std::string> Command::env_value(std::string_view name) const {
  if (auto it = env_.find(name); it != env_.end()) return it->second;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// spawn

Result<Child> spawn(Command&& cmd) {
  Prepared p;
  p.path = TRY(resolve_program(cmd));
  // The child's argv[0] is the program as the caller named it, not the path found along PATH.
  p.argv_storage.push_back(cmd.program_.string());
  for (const auto& a : cmd.args_) p.argv_storage.push_back(a);
  for (const auto& [k, v] : cmd.env_) p.envp_storage.push_back(k + "=" + v);
  // Pointers are taken only after all strings are stored: growing the vector moves the strings,
  // and short ones keep their text inside the object. execve needs the null entry that ends each
  // array.
  for (auto& s : p.argv_storage) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.envp_storage) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  if (cmd.cwd_) {
    p.cwd = cmd.cwd_->string();
    p.has_cwd = true;
  }
  p.own_group = cmd.leads_own_group();

  // The application's ends of the pipes, and the descriptors the child gets (closed here after the fork).
  UniqueFd ours[3];
  UniqueFd theirs[3];
  Stdio* streams[3] = {&cmd.stdin_, &cmd.stdout_, &cmd.stderr_};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind()) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::null: {
        int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return fail(os_error_text(errno));
        theirs[i] = UniqueFd(fd);
        break;
      }
      case Stdio::Kind::piped: {
        auto [r, w] = TRY(make_pipe());
        // The child reads its stdin and writes the other two, so the ends swap for stream 0.
        if (i == 0) {
          theirs[i] = std::move(r);
          ours[i] = std::move(w);
        } else {
          theirs[i] = std::move(w);
          ours[i] = std::move(r);
        }
        break;
      }
      case Stdio::Kind::fd:
        theirs[i] = streams[i]->take_fd();
        break;
    }
    p.child_fd[i] = theirs[i] ? theirs[i].get() : -1;
  }

  struct Forked {
    pid_t pid;
    UniqueFd pidfd;
  };
  // Capturing p by reference is possible because run() returns only after the task is done. The
  // pidfd is opened while the child is unreaped, so pid still names it even if it has already
  // exited.
  auto forked = Spawner::instance().run<Result<Forked>>([&p]() -> Result<Forked> {
    pid_t pid = TRY(fork_exec(p));
    int pidfd = open_pidfd(static_cast<std::uint32_t>(pid));
    if (pidfd < 0) {
      const int err = errno;
      // fork_exec answered a pid, so the exec happened and setpgid before it had succeeded; -pid
      // therefore names the child's group.
      if (p.own_group) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(os_error_text(err));
    }
    return Forked{pid, UniqueFd(pidfd)};
  });
  // Closed on success and failure alike. While we held the write end of the child's stdout,
  // reading our end would never reach end of file.
  for (auto& fd : theirs) fd.reset();
  if (!forked) return std::unexpected(std::move(forked.error()));

  Child child;
  child.pid_ = forked->pid;
  child.pidfd_ = std::move(forked->pidfd);
  child.stdin_ = std::move(ours[0]);
  child.stdout_ = std::move(ours[1]);
  child.stderr_ = std::move(ours[2]);
  child.own_group_ = p.own_group;
  child.kill_on_drop_ = cmd.kill_on_drop_;
  return child;
}

Result<void> start_spawner() {
  try {
    (void)Spawner::instance();
    return {};
  } catch (const std::exception& e) {
    return fail("start the spawner thread: {}", e.what());
  }
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// ---------------------------------------------------------------------------------------------------------
// Child

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      own_group_(o.own_group_),
      kill_on_drop_(o.kill_on_drop_),
      mutex_(std::move(o.mutex_)),
      status_(std::move(o.status_)) {
  // The moved-from Child gets a new mutex, because exit_status(), try_wait() and the others lock
  // it without a null check.
  o.mutex_ = std::make_unique<std::mutex>();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process held so far moves into tmp and goes through ~Child at the end of this block:
    // killed if asked for, then reaped or handed to the spawner.
    Child tmp(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    own_group_ = o.own_group_;
    kill_on_drop_ = o.kill_on_drop_;
    mutex_ = std::move(o.mutex_);
    o.mutex_ = std::make_unique<std::mutex>();
    status_ = std::move(o.status_);
  }
  return *this;
}

Child::~Child() {
  if (!pidfd_) return;
  // Before the lock is taken, because kill() locks the same non-recursive mutex.
  if (kill_on_drop_) (void)kill();
  bool reaped;
  {
    std::lock_guard lock(*mutex_);
    // One try without blocking, so that dropping a Child does not wait; a child still running goes
    // to the spawner below.
    if (!status_) (void)reap_locked(false);
    reaped = status_.has_value();
  }
  if (!reaped) Spawner::instance().adopt(std::move(pidfd_));
}

Result<std::optional<ExitStatus>> Child::reap_locked(bool block) {
  // The caller holds mutex_. A child can be reaped only once, so its status is kept and repeated
  // calls get it from here.
  if (status_) return status_;
  siginfo_t si{};
  int flags = WEXITED | (block ? 0 : WNOHANG);
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &si, flags) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  // si starts zeroed, and WNOHANG leaves si_pid at 0 while the child runs.
  if (si.si_pid == 0) return std::optional<ExitStatus>();
  status_ = status_from(si);
  return status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  std::lock_guard lock(*mutex_);
  return reap_locked(false);
}

Result<ExitStatus> Child::wait() {
  {
    std::lock_guard lock(*mutex_);
    if (status_) return *status_;
  }
  // Wait for readiness without the lock, so that kill() and try_wait() stay usable meanwhile.
  pollfd pfd{pidfd_.get(), POLLIN, 0};
  while (::poll(&pfd, 1, -1) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  // Another thread may have reaped the child between the poll and this lock; reap_locked then
  // answers the stored status. Otherwise the process has ended, and the blocking wait returns
  // promptly with a value.
  std::lock_guard lock(*mutex_);
  auto r = TRY(reap_locked(true));
  return *r;
}

asio::awaitable<Result<ExitStatus>> Child::async_wait() {
  for (;;) {
    {
      // The block ends the lock before co_await: a mutex held across a suspension would bar other
      // threads and could be released on a different one.
      std::lock_guard lock(*mutex_);
      if (status_) co_return *status_;
    }
    auto ended = co_await ended_or_failed(pidfd_.get());
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    std::lock_guard lock(*mutex_);
    auto r = CO_TRY(reap_locked(false));
    if (r) co_return *r;
  }
}

asio::awaitable<Result<ExitStatus>> Child::async_exited() {
  for (;;) {
    {
      std::lock_guard lock(*mutex_);
      if (status_) co_return *status_;
      // WNOWAIT: the status is read and the child stays a zombie, its id and its group's still its own.
      siginfo_t si{};
      int rc;
      while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &si,
                            WEXITED | WNOHANG | WNOWAIT)) != 0 &&
             errno == EINTR) {
      }
      if (rc != 0) co_return fail(os_error_text(errno));
      // status_ is left unset on purpose of the rule above: send_signal does nothing once it is
      // set, and a later wait still has to reap.
      if (si.si_pid != 0) co_return status_from(si);
    }
    auto ended = co_await ended_or_failed(pidfd_.get());
    if (!ended) co_return std::unexpected(std::move(ended.error()));
  }
}

Result<void> Child::kill() { return send_signal(SIGKILL); }

Result<void> Child::terminate() { return send_signal(SIGTERM); }

Result<void> Child::send_signal(int signo) {
  std::lock_guard lock(*mutex_);
  // A reaped child or an empty Child counts as success. The lock is held through both signals, so
  // no other method of this Child can reap in between and free the id.
  if (status_ || !pidfd_) return {};
  // Not reaped yet, so the id still names our child (or its zombie) and its group.
  if (own_group_ && ::kill(-pid_, signo) != 0 && errno != ESRCH) return fail(os_error_text(errno));
  // The leader is also signalled through its pidfd, whether or not it has a group. ESRCH means it
  // is already gone, which is what the caller wanted.
  if (pidfd_signal(pidfd_.get(), signo) != 0 && errno != ESRCH) return fail(os_error_text(errno));
  return {};
}

std::optional<ExitStatus> Child::exit_status() const {
  std::lock_guard lock(*mutex_);
  return status_;
}

namespace {

// The pids whose parent is this process.
std::vector<pid_t> own_children() {
  std::vector<pid_t> found;
  const auto self = current_process_id();
  // An unreadable process listing counts as no children.
  for (std::uint32_t pid : listed_process_ids().value_or(std::vector<std::uint32_t>{})) {
    if (auto stat = process_stat(pid); stat && stat->ppid == self) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

}  // namespace

std::size_t end_own_children(std::chrono::milliseconds grace) {
  // A snapshot: children started after it are neither signalled nor counted.
  const auto children = own_children();
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<pid_t> left = children;
  while (!left.empty()) {
    std::erase_if(left, [](pid_t pid) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      // 0 from waitpid means still running, so the pid stays. ECHILD means that it was reaped
      // elsewhere, so it is dropped as well.
      return r == pid || (r < 0 && errno == ECHILD);
    });
    if (left.empty()) break;
    // Checked after a round of reaping, so even a grace of 0 gives one try before SIGKILL. With
    // 100 ms there are about ten rounds, 10 ms apart.
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t pid : left) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The size of the snapshot, so children that had to be killed count like those that ended by
  // themselves.
  return children.size();
}

}  // namespace tovik::platform
