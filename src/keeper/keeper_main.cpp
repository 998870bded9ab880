// The keeper of the application's job: the parent of the application, and the process every orphan of the
// application's children comes to (it is a child subreaper). The application forks at the very start of main; the
// parent replaces itself with this small program, which waits for the application to end, however it ends (a quit,
// a signal, SIGKILL, a crash), then ends every process of the job and exits as the application did.
//
// A process is in the job when its environment holds VANTOR_TOVIK_JOB=<this keeper's id> (the application gives it
// to the children it places in the job; whatever they start inherits it), when one of its ancestors below the
// keeper is, or when it is a copy of the application that had not yet become a child's program when the application
// went. Other descendants (an installer the application started, a program it opened a file with) are left alone.
//
// Signals sent to the keeper by another process are passed on to the application, so that whoever started the
// program may end it through the id they know. Signals the keeper inherited as ignored stay ignored (the
// application inherits them so too).
//
// Only the C library is used, and the program is linked statically: it lives as long as the application and should
// cost it next to no memory.
//
// Usage: tovik-keeper APPLICATION_PID
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char kJobVariable[] = "VANTOR_TOVIK_JOB";

volatile sig_atomic_t g_app = 0;
// The application's program, read at start: a process of it that the keeper inherits is a copy the application
// forked and had not yet replaced with a child's program when it went (a start of a child of the job included).
char g_app_exe[4096];
ssize_t g_app_exe_len = -1;

bool runs_application(pid_t pid) {
  if (g_app_exe_len <= 0) return false;
  char path[64];
  char exe[sizeof g_app_exe];
  ::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  const ssize_t n = ::readlink(path, exe, sizeof exe);
  return n == g_app_exe_len && ::memcmp(exe, g_app_exe, static_cast<size_t>(n)) == 0;
}

void pass_on(int sig, siginfo_t* info, void*) {
  // A signal the terminal sent to its foreground group reached the application already.
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  if (g_app > 0) ::kill(g_app, sig);
}

void install_pass_on() {
  const int passed[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};
  for (int sig : passed) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    ::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = pass_on;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

// Reads up to size-1 bytes of a file into buf; the count, or -1.
ssize_t read_file(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = ::read(fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

// The parent of a process and whether it has ended (a zombie); false when it is gone.
bool parent_of(pid_t pid, pid_t* parent, bool* zombie) {
  char path[64];
  char buf[512];
  ::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  if (read_file(path, buf, sizeof buf) <= 0) return false;
  // The name is in parentheses and may hold anything: the fields after it follow the last ')'.
  const char* close = ::strrchr(buf, ')');
  if (close == nullptr) return false;
  char state = 0;
  int ppid = 0;
  if (::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return false;
  *parent = ppid;
  *zombie = state == 'Z' || state == 'X';
  return true;
}

// Whether the process's environment holds the entry `marker` exactly.
bool marked(pid_t pid, const char* marker, size_t marker_len) {
  char path[64];
  ::snprintf(path, sizeof path, "/proc/%d/environ", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t pos = 0;        // where in the current entry
  bool matching = true;  // the entry so far is the marker's beginning
  bool found = false;
  while (!found) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = buf[i];
      if (c == '\0') {
        found = matching && pos == marker_len;
        pos = 0;
        matching = true;
        continue;
      }
      if (matching && (pos >= marker_len || c != marker[pos])) matching = false;
      ++pos;
    }
  }
  ::close(fd);
  return found;
}

struct Process {
  pid_t pid;
  pid_t parent;
  bool below;   // descends from the keeper
  bool member;  // in the job
};

// Room for every process a desktop runs, many times over; untouched (and so costing nothing) until the end.
Process g_table[32768];

// Every living process's id and parent; the count.
size_t list_processes() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  size_t count = 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = ::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    pid_t parent = 0;
    bool zombie = false;
    if (!parent_of(static_cast<pid_t>(pid), &parent, &zombie) || zombie) continue;
    if (count == sizeof g_table / sizeof g_table[0]) break;
    g_table[count++] = Process{static_cast<pid_t>(pid), parent, false, false};
  }
  ::closedir(proc);
  return count;
}

// The process descriptors of the processes killed.
int g_killed[4096];
size_t g_killed_count = 0;

const Process* find(size_t count, pid_t pid) {
  for (size_t i = 0; i < count; ++i)
    if (g_table[i].pid == pid) return &g_table[i];
  return nullptr;
}

// Sends SIGKILL to every living process of the job; the count.
size_t kill_job(pid_t self, const char* marker, size_t marker_len) {
  const size_t count = list_processes();
  // Descendants of the keeper first, then the job among them: marked, or below a marked one. Parents are settled
  // before their children over the passes, however the table is ordered.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < count; ++i) {
      Process& p = g_table[i];
      if (p.below) continue;
      const Process* up = p.parent == self ? nullptr : find(count, p.parent);
      if (p.parent == self || (up != nullptr && up->below)) {
        p.below = true;
        // The program first, then the environment: both belong to the process's memory, which its exec replaces
        // at once, so a copy caught in its exec is seen either as the application's copy or with its new
        // environment. Read the other way round, the old environment and then the new program hid it.
        p.member = (p.parent == self && runs_application(p.pid)) || marked(p.pid, marker, marker_len);
        changed = true;
      }
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < count; ++i) {
      Process& p = g_table[i];
      if (!p.below || p.member || p.parent == self) continue;
      const Process* up = find(count, p.parent);
      if (up != nullptr && up->member) {
        p.member = true;
        changed = true;
      }
    }
  }
  size_t killed = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!g_table[i].member) continue;
    // Through a process descriptor: the id may have been given to another process since it was listed.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, g_table[i].pid, 0u));
    if (fd < 0) continue;
    pid_t parent = 0;
    bool zombie = false;
    // Still the process listed (its parent unchanged, or the keeper since its own parent went).
    if (parent_of(g_table[i].pid, &parent, &zombie) && !zombie && (parent == g_table[i].parent || parent == self) &&
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u) == 0) {
      ++killed;
      // Kept, to wait for its end: a process on its way out no longer shows its environment.
      if (g_killed_count < sizeof g_killed / sizeof g_killed[0]) {
        g_killed[g_killed_count++] = fd;
        continue;
      }
    }
    ::close(fd);
  }
  return killed;
}

// Waits until every process killed has ended (within a bound each), so that those that come to the keeper as they
// end are reaped here.
void wait_for_the_killed() {
  for (size_t i = 0; i < g_killed_count; ++i) {
    pollfd ended = {g_killed[i], POLLIN, 0};
    while (::poll(&ended, 1, 2000) < 0 && errno == EINTR) {
    }
    ::close(g_killed[i]);
  }
  g_killed_count = 0;
}

void reap_orphans() {
  int status;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

[[noreturn]] void exit_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  // Ends the same way, without a core of its own.
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long app = argc == 2 ? ::strtol(argv[1], &end, 10) : 0;
  if (app <= 0 || end == argv[1] || *end != '\0') {
    ::fprintf(stderr, "usage: tovik-keeper APPLICATION_PID\n");
    return 2;
  }
  siginfo_t probe;
  ::memset(&probe, 0, sizeof probe);
  if (::waitid(P_PID, static_cast<id_t>(app), &probe, WEXITED | WNOHANG | WNOWAIT) != 0) {
    ::fprintf(stderr, "tovik-keeper: process %ld is not a child of this one\n", app);
    return 2;
  }
  g_app = static_cast<pid_t>(app);
  {
    char path[64];
    ::snprintf(path, sizeof path, "/proc/%ld/exe", app);
    g_app_exe_len = ::readlink(path, g_app_exe, sizeof g_app_exe);
    if (g_app_exe_len == static_cast<ssize_t>(sizeof g_app_exe)) g_app_exe_len = -1;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  install_pass_on();
  // The application blocked these before it forked, so that none went astray before they could be passed on.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::close_range(3, ~0U, 0);
  if (::chdir("/") != 0) {
    // Only the folder stays in use; nothing else depends on it.
  }

  const pid_t self = ::getpid();
  char marker[64];
  const int marker_len = ::snprintf(marker, sizeof marker, "%s=%d", kJobVariable, static_cast<int>(self));

  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      status = 1 << 8;  // exit code 1: the application is gone without a word
      break;
    }
    if (pid == g_app) {
      status = st;
      break;
    }
    // Another orphan that came here and ended: reaped, nothing more.
  }
  g_app = 0;

  // Killed processes end at once; their children come here when they do, and are killed in the next round. Each
  // round waits for the end of those it killed, so that the next one reads a settled tree (a process on its way out
  // shows neither its program nor its environment, while its children are still below it), and the job is taken
  // for ended only after a few rounds in a row found nothing.
  const struct timespec pause = {0, 5 * 1000 * 1000};
  for (int round = 0, quiet = 0; round < 6000 && quiet < 3; ++round) {
    reap_orphans();
    if (kill_job(self, marker, static_cast<size_t>(marker_len)) == 0) {
      ++quiet;
    } else {
      quiet = 0;
      wait_for_the_killed();
    }
    ::nanosleep(&pause, nullptr);
  }
  wait_for_the_killed();
  reap_orphans();
  exit_as(status);
}
