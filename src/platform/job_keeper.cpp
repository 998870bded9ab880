#include "platform/job_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tovik::platform {
namespace {

pid_t g_keeper = 0;

// The signals the keeper passes on: blocked from the fork until the keeper has its handlers.
sigset_t passed_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void open_missing_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one; opened without close-on-exec, as a standard stream is.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::string keeper_beside_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path() / "tovik-keeper").string();
}

void start_under_keeper(const std::string& keeper) {
  const pid_t parent = ::getppid();
  if (const char* named = std::getenv(kKeeperVariable)) {
    char* end = nullptr;
    const long id = std::strtol(named, &end, 10);
    if (end != named && *end == '\0' && id > 1 && id == parent) {
      g_keeper = parent;
      return;
    }
  }
  ::unsetenv(kKeeperVariable);
  if (keeper.empty() || ::access(keeper.c_str(), X_OK) != 0) return;

  const sigset_t passed = passed_signals();
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &passed, &old);
  // Set before the fork, so that no orphan of the application can miss the keeper.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  const pid_t app = ::fork();
  if (app < 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  if (app == 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    g_keeper = ::getppid();
    ::setenv(kKeeperVariable, std::to_string(g_keeper).c_str(), 1);
    return;
  }
  char id[16];
  std::snprintf(id, sizeof id, "%d", static_cast<int>(app));
  char* argv[] = {const_cast<char*>(keeper.c_str()), id, nullptr};
  ::execv(keeper.c_str(), argv);
  // The keeper could not be run: this process stays the application's parent, ends nothing, and exits as the
  // application does.
  std::fprintf(stderr, "tovik: the job keeper %s could not be started (errno %d)\n", keeper.c_str(), errno);
  int status = 0;
  while (::waitpid(app, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::sigprocmask(SIG_UNBLOCK, &passed, nullptr);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

std::optional<std::uint32_t> job_keeper() {
  if (g_keeper <= 1) return std::nullopt;
  return static_cast<std::uint32_t>(g_keeper);
}

std::optional<std::pair<std::string, std::string>> job_member_variable() {
  auto keeper = job_keeper();
  if (!keeper) return std::nullopt;
  return std::pair{std::string(kJobVariable), std::to_string(*keeper)};
}

}  // namespace tovik::platform
