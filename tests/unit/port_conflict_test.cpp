/*
 * Checks how the holder of a gateway port is found, judged and ended, using real sockets and real
 * processes. Small Python servers play the sibling gateway or a foreign program, and one test
 * holds a port itself. The probe is expected to report a holder's process id, name and port unless
 * it answers like a sibling within the limit. Asynchronous calls are run to their end on the
 * fixture's runtime, so each test reads as plain sequential code.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/conflict.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "support/async_test.h"
#include "support/child_io.h"

namespace tovik::gateway {
namespace {

using namespace std::chrono_literals;
using platform::Command;
using platform::Stdio;
using ::testing::StartsWith;
using tovik::testing::read_line;

// A Python HTTP server on a free loopback port, answering every GET with `status` and `body` after `delay_ms`.
struct HealthServer {
  // Started with kill_on_drop, so the server lives only as long as this object; a test must keep
  // it in a variable while using the port.
  platform::Child child;
  platform::UniqueFd in;
  std::uint16_t port = 0;
};

// Starts the script and waits for its first output line, such as "port 40123", from which the port
// is taken. The server picks the number itself, so tests do not compete for a fixed one.
HealthServer serve(const std::string& body, int status, int delay_ms = 0) {
  Command cmd(tovik::testing::python());
  cmd.arg((tovik::testing::fixtures_dir() / "health_server.py").string())
      .args({body, std::to_string(status), std::to_string(delay_ms)});
  cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::piped()).kill_on_drop();
  auto child = platform::spawn(std::move(cmd));
  EXPECT_TRUE(child) << child.error().text();
  HealthServer s{std::move(*child), {}, 0};
  s.in = s.child.take_stdin();
  auto out = s.child.take_stdout();
  unsigned port = 0;
  auto line = read_line(out.get());
  EXPECT_EQ(std::sscanf(line.c_str(), "port %u", &port), 1) << line;
  s.port = static_cast<std::uint16_t>(port);
  return s;
}

// A port that nothing listens on: bound for a moment to learn a free number, then released.
std::uint16_t free_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  // The address is zeroed, so the port stays 0 and the system picks a free one; getsockname then
  // writes the chosen number back into it.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // The port is stored in network byte order and must be converted. The socket closes on return,
  // after the value has been read.
  return ntohs(a.sin_port);
}

class PortConflictTest : public ::testing::Test {
 protected:
  // Blocks the test until the task has finished and hands back its result.
  template <typename T>
  T run(rt::Task<T> task) {
    return test::block_on(runtime_.executor(), std::move(task));
  }
  rt::Runtime runtime_{rt::RuntimeOptions{2, 2}};
};

TEST_F(PortConflictTest, FreePort) {
  auto port = free_port();
  EXPECT_EQ(find_listening_pid(port), std::nullopt);
  EXPECT_EQ(run(probe_port_conflict(port)), std::nullopt);
  // The port is already free, so the long limit is not used up.
  EXPECT_TRUE(run(wait_port_free(port, 30s)));
  // A zero limit answers false without looking.
  EXPECT_FALSE(run(wait_port_free(port, 0s)));
}

TEST_F(PortConflictTest, SiblingGatewayIsNoConflictWhateverItsStatus) {
  // A proxy in the environment must not be used for the loopback probe.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  // The status is a failure on purpose: a sibling that is unwell is still a sibling.
  auto sibling = serve(R"({"status":"ok","service":"vantor-agent"})", 503);
  // The holder is found, so the empty probe result below comes from recognising the sibling and
  // not from overlooking the listener.
  EXPECT_EQ(find_listening_pid(sibling.port), sibling.child.id());
  EXPECT_TRUE(is_sibling_agent(sibling.port, 30s));
  EXPECT_EQ(run(probe_port_conflict(sibling.port)), std::nullopt);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

TEST_F(PortConflictTest, ForeignHolders) {
  ConflictTimings quick;
  // Short, so that the holders that answer late or not at all do not hold up the test.
  quick.sibling_probe_limit = 300ms;

  auto other = serve("some other program", 200);
  auto conflict = run(probe_port_conflict(other.port, quick));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->pid, other.child.id());
  // Only the start is compared, since the interpreter's name may end in a version.
  EXPECT_THAT(conflict->name, StartsWith("python"));
  EXPECT_EQ(conflict->port, other.port);

  // A sibling that answers only after the limit counts as foreign.
  auto slow = serve("vantor-agent", 200, 5000);
  auto late = run(probe_port_conflict(slow.port, quick));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->pid, slow.child.id());

  // A listener of this very process that accepts and never answers.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Listens on all addresses, unlike a loopback-only socket, and has to be found as well.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes connections to a listening socket even if accept is never called, so the
  // probe connects and then waits until its limit.
  ASSERT_EQ(::listen(fd.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  auto mine = run(probe_port_conflict(ntohs(a.sin_port), quick));
  // The own process is reported like any other holder. The name is that of the test program, so
  // renaming the program breaks this line.
  EXPECT_EQ(mine, (PortConflict{platform::current_process_id(), "tovik_unit_tests", ntohs(a.sin_port)}));
}

TEST_F(PortConflictTest, EndingTheHolderFreesThePort) {
  auto holder = serve("x", 200);
  ConflictTimings fast;
  fast.poll_interval = 5ms;
  // Still held: the limit passes first.
  EXPECT_FALSE(run(wait_port_free(holder.port, 50ms, fast)));
  ASSERT_TRUE(taskkill_pid(holder.child.id()));
  // Waiting collects the ended child and shows that it was killed by the signal and did not exit
  // by itself.
  EXPECT_EQ(holder.child.wait()->signal(), SIGKILL);
  EXPECT_TRUE(run(wait_port_free(holder.port, 30s, fast)));
  EXPECT_EQ(find_listening_pid(holder.port), std::nullopt);
}

// Needs no runtime, hence no fixture. Processes 0 and 1 and the caller itself are refused with a
// reason, while the last number passes those checks and fails because no such process exists.
TEST(TaskkillPid, ErrorTexts) {
  struct Row {
    std::uint32_t pid;
    std::string error;
  };
  const Row rows[] = {
      {0, "invoke taskkill: refusing to end process 0: not a user process"},
      {1, "invoke taskkill: refusing to end process 1: not a user process"},
      {platform::current_process_id(),
       fmt::format("invoke taskkill: refusing to end process {}: it is this application",
                   platform::current_process_id())},
      {4194305u, "invoke taskkill: No such process (os error 3)"},
  };
  for (const auto& r : rows) {
    auto e = taskkill_pid(r.pid);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), r.error);
  }
  // Looking up the name of a process that does not exist gives no value.
  EXPECT_EQ(process_image_name(4194305u), std::nullopt);
}

}  // namespace
}  // namespace tovik::gateway
