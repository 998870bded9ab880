// Runs a command in a network namespace of its own, with its loopback up: a test that floods a fixed port, or
// holds thousands of loopback connections, meets no other test there. Needs the right to make namespaces (the
// tests run as root).
//
//   tovik_own_network <program> [arguments...]
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "tovik_own_network: %s: %s\n", what, std::strerror(errno));
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tovik_own_network <program> [arguments...]\n");
    return 125;
  }
  if (::unshare(CLONE_NEWNET) != 0) return fail("make a network namespace");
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
