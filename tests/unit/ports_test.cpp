#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ports.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "support/child_io.h"

namespace tovik::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tovik::testing::child_probe;
using tovik::testing::read_line;

TEST(Ports, OnlyExactLoopbackOrAnyListenersOfThePortCount) {
  // 8642 is 0x21C2, 18642 0x48D2, 8080 0x1F90; 127.0.0.1 prints as 0100007F, 127.0.0.2 as 0200007F,
  // 10.0.0.0 as 0000000A.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:48D2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1\n"
      "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 102 1\n"
      "   2: 0200007F:21C2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 103 1\n"
      "   3: 0000000A:21C2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 104 1\n"
      "   4: 0100007F:21C2 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 105 1\n"
      "   5: 0100007F:21C2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 106 1\n"
      "   6: garbage line\n"
      "   7: 00000000:21C2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 107 1\n"
      "   8: 0100007F:21C2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 notanumber 1\n";
  struct Row {
    std::uint16_t port;
    std::vector<std::uint64_t> inodes;
  };
  const Row rows[] = {
      {8642, {106, 107}},  // not 18642, not 127.0.0.2, not 10.0.0.0, not an established connection
      {18642, {101}},     {8080, {102}}, {80, {}}, {864, {}}, {0, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.port);
    EXPECT_EQ(loopback_listener_inodes(table, r.port), r.inodes);
  }
  EXPECT_THAT(loopback_listener_inodes("", 8642), IsEmpty());
}

TEST(Ports, DualStackAndMappedLoopbackListenersOfThePortCount) {
  // /proc/net/tcp6 prints the four 32-bit words of an address as /proc/net/tcp prints its one: "::" is all zeros,
  // ::ffff:127.0.0.1 is 0000000000000000FFFF00000100007F, ::1 is 00000000000000000000000001000000 and
  // ::ffff:10.0.0.1 is 0000000000000000FFFF00000100000A.
  const std::string table =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:21C2 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 201 1\n"
      "   1: 00000000000000000000000001000000:21C2 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 202 1\n"
      "   2: 0000000000000000FFFF00000100007F:21C2 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 203 1\n"
      "   3: 0000000000000000FFFF00000100000A:21C2 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 204 1\n"
      "   4: 00000000000000000000000000000000:21C2 0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 "
      "00:00000000 00000000     0        0 205 1\n"
      "   5: 00000000000000000000000000000000:48D2 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 206 1\n"
      "   6: 000000000000000000000000000000:21C2 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 207 1\n";
  // Not ::1, not a mapped address other than 127.0.0.1, not a connection, not a short address.
  EXPECT_EQ(loopback_listener_inodes(table, 8642), (std::vector<std::uint64_t>{201, 203}));
  EXPECT_EQ(loopback_listener_inodes(table, 18642), (std::vector<std::uint64_t>{206}));
  EXPECT_THAT(loopback_listener_inodes(table, 80), IsEmpty());
  // Of those, the ones on "::", which hold 127.0.0.1:port only when they are dual-stack.
  EXPECT_EQ(ipv6_any_listener_inodes(table, 8642), (std::vector<std::uint64_t>{201}));
  EXPECT_EQ(ipv6_any_listener_inodes(table, 18642), (std::vector<std::uint64_t>{206}));
  EXPECT_THAT(ipv6_any_listener_inodes(table, 80), IsEmpty());
}

// A listening IPv4 or IPv6 socket of this process; its port is chosen by the system.
struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;

  static Listener v4(const char* address, bool listen = true) {
    Listener l;
    l.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) {
      EXPECT_EQ(::listen(l.fd.get(), 4), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    l.port = ntohs(a.sin_port);
    return l;
  }

  // On an IPv6 address; "::" takes IPv4 connections as well unless made IPv6-only. Port 0: one the system picks.
  static Listener v6(const char* address, bool v6_only = false, std::uint16_t port = 0) {
    Listener l;
    l.fd = UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int only = v6_only ? 1 : 0;
    EXPECT_EQ(::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.fd.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    l.port = ntohs(a.sin6_port);
    return l;
  }
};

TEST(Ports, ListenersOfThisProcess) {
  auto loopback = Listener::v4("127.0.0.1");
  EXPECT_EQ(find_listening_pid(loopback.port), current_process_id());
  auto any = Listener::v4("0.0.0.0");
  EXPECT_EQ(find_listening_pid(any.port), current_process_id());

  // Dual-stack, or on the IPv4 loopback address written the IPv6 way: each takes 127.0.0.1:port.
  auto dual_stack = Listener::v6("::");
  EXPECT_EQ(find_listening_pid(dual_stack.port), current_process_id());
  auto mapped = Listener::v6("::ffff:127.0.0.1");
  EXPECT_EQ(find_listening_pid(mapped.port), current_process_id());

  // Bound but not listening, listening elsewhere on the loopback network, or on the IPv6 loopback only: no holder.
  auto bound_only = Listener::v4("127.0.0.1", false);
  EXPECT_EQ(find_listening_pid(bound_only.port), std::nullopt);
  auto other_loopback = Listener::v4("127.0.0.2");
  EXPECT_EQ(find_listening_pid(other_loopback.port), std::nullopt);
  auto v6 = Listener::v6("::1");
  EXPECT_EQ(find_listening_pid(v6.port), std::nullopt);

  // On "::" but IPv6-only: 127.0.0.1:port stays free (a server can still bind it), so no holder; once an IPv4
  // listener takes 127.0.0.1 on the same port, that one holds it.
  auto v6_only = Listener::v6("::", true);
  EXPECT_EQ(find_listening_pid(v6_only.port), std::nullopt);
  Command cmd(tovik::testing::python());
  cmd.arg(child_probe()).args({"listen", "127.0.0.1", std::to_string(v6_only.port)});
  cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::piped()).kill_on_drop();
  auto v4_holder = spawn(std::move(cmd));
  ASSERT_TRUE(v4_holder) << v4_holder.error().text();
  auto v4_out = v4_holder->take_stdout();
  ASSERT_EQ(read_line(v4_out.get()), "port " + std::to_string(v6_only.port));
  EXPECT_EQ(find_listening_pid(v6_only.port), v4_holder->id());

  // The client end of a connection to the listener is not a listener.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(loopback.port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(find_listening_pid(ntohs(local.sin_port)), std::nullopt);

  auto port = loopback.port;
  loopback.fd.reset();
  EXPECT_EQ(find_listening_pid(port), std::nullopt);
}

TEST(Ports, ListenerHeldByAChildProcess) {
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(address);
    Command cmd(tovik::testing::python());
    cmd.arg(child_probe()).args({"listen", address, "0"});
    cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::piped()).kill_on_drop();
    auto child = spawn(std::move(cmd));
    ASSERT_TRUE(child) << child.error().text();
    auto out = child->take_stdout();
    auto line = read_line(out.get());
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "port %u", &port), 1) << line;
    EXPECT_EQ(find_listening_pid(static_cast<std::uint16_t>(port)), child->id());
    EXPECT_EQ(process_image_name(child->id()).value_or("").rfind("python", 0), 0u);
    // End of input: the child closes its listener and exits.
    child->take_stdin().reset();
    EXPECT_TRUE(child->wait()->success());
    EXPECT_EQ(find_listening_pid(static_cast<std::uint16_t>(port)), std::nullopt);
  }
}

}  // namespace
}  // namespace tovik::platform
