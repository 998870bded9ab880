// Runs a command in a network namespace of its own, with its loopback up: a test that floods a fixed port, or
// holds thousands of loopback connections, meets no other test there. As root the namespace is made directly; an
// ordinary user makes it inside a user namespace of its own, in which the user's ids map to themselves (the
// command runs as the same user, with the same files), as `unshare -rn` would but without becoming root there.
//
//   tovik_own_network <program> [arguments...]
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "tovik_own_network: %s: %s\n", what, std::strerror(errno));
  return 125;
}

// Writes text to one of this process's files under /proc/self; false with errno set when it cannot.
bool write_proc(const char* name, const std::string& text) {
  const int fd = ::open((std::string("/proc/self/") + name).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return whole;
}

// A user namespace in which the user's own ids map to themselves, then the network namespace inside it.
bool unshare_as_user() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // The group map may be written only once setgroups is denied.
  return write_proc("setgroups", "deny") &&
         write_proc("uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
         write_proc("gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tovik_own_network <program> [arguments...]\n");
    return 125;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM || ::geteuid() == 0) return fail("make a network namespace");
    if (!unshare_as_user()) return fail("make a network namespace in a user namespace");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("open a socket to bring the loopback up");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return fail("read the loopback's flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) return fail("bring the loopback up");
  ::close(fd);
  ::execvp(argv[1], argv + 1);
  return fail(argv[1]);
}
