// The bounds of the loopback callback server: the connections it holds at once and which of them give way to a new
// one, the answers written in the background, and what it does when the system has no descriptor to give.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/callback_server.h"
#include "platform/unique_fd.h"

namespace tovik::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

platform::UniqueFd connect_to(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads one answer: its head and the body its Content-Length announces. Empty when nothing came within 30 s.
std::string read_answer(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto at = out.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
      if (out.size() >= head_end + 4 + length) return out;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The connections waiting in the accept backlog of the loopback listener on port, as the system counts them (the
// receive queue of a listening socket in /proc/net/tcp).
std::optional<unsigned long> accept_backlog(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues;
    row >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || local != fmt::format("0100007F:{:04X}", port)) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

// Deadlines no case reaches, so that only the room decides which connection goes.
CallbackServerLimits room_of(std::size_t connections) {
  CallbackServerLimits limits;
  limits.max_connections = connections;
  limits.head_timeout = 10min;
  limits.body_timeout = 10min;
  limits.write_timeout = 10min;
  return limits;
}

// Whether the server has closed the connection: waits for the end (up to 30 s).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30'000) != 1) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

// Whether anything (data or the end) has come on the connection so far.
bool quiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST(CallbackServer, AFullRoomMakesWayForANewConnectionByClosingTheOldestWithoutAWholeRequest) {
  struct Row {
    const char* name;
    // Leaves the oldest connection in the state under test.
    std::function<void(CallbackServer&, int)> oldest;
  };
  const Row rows[] = {
      {"silent", [](CallbackServer&, int) {}},
      {"half a head", [](CallbackServer&, int fd) { send_text(fd, "GET /x HTTP/1.1\r\nHo"); }},
      {"part of a body",
       [](CallbackServer& server, int fd) {
         send_text(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
         // Nothing reaches the caller, yet the head has been read.
         auto got = server.receive(50ms);
         ASSERT_TRUE(got);
         EXPECT_FALSE(*got);
       }},
      {"kept alive after its answer",
       [](CallbackServer& server, int fd) {
         send_text(fd, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
         auto got = server.receive(30s);
         ASSERT_TRUE(got && *got);
         ASSERT_TRUE(server.respond(**got, {200, "text/plain", "first"}));
         EXPECT_THAT(read_answer(fd), HasSubstr("first"));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bound = CallbackServer::bind("127.0.0.1", 0, room_of(4));
    ASSERT_TRUE(bound) << bound.error().text();
    CallbackServer& server = **bound;
    const std::uint16_t port = server.port();

    std::vector<platform::UniqueFd> held;
    held.push_back(connect_to(port));
    ASSERT_TRUE(held.back());
    row.oldest(server, held.back().get());
    for (int i = 1; i < 4; ++i) {
      held.push_back(connect_to(port));
      ASSERT_TRUE(held.back());
    }

    // The room is full: the new connection is taken and served, the oldest gives way, the others stay.
    auto browser = connect_to(port);
    ASSERT_TRUE(browser);
    send_text(browser.get(), "GET /browser HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto got = server.receive(30s);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->request().target, "/browser");
    ASSERT_TRUE(server.respond(**got, {200, "text/plain", "served"}));
    EXPECT_THAT(read_answer(browser.get()), HasSubstr("served"));
    EXPECT_TRUE(closed_by_server(held[0].get()));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(quiet(held[i].get())) << "connection " << i;
  }
}

TEST(CallbackServer, ConnectionsWithARequestForTheCallerNeverGiveWay) {
  constexpr int kRoom = 8;
  auto bound = CallbackServer::bind("127.0.0.1", 0, room_of(kRoom));
  ASSERT_TRUE(bound) << bound.error().text();
  CallbackServer& server = **bound;
  const std::uint16_t port = server.port();

  std::vector<platform::UniqueFd> held;
  for (int i = 0; i < kRoom; ++i) {
    held.push_back(connect_to(port));
    ASSERT_TRUE(held.back());
    send_text(held.back().get(), fmt::format("GET /held/{} HTTP/1.1\r\nHost: x\r\n\r\n", i));
  }
  std::vector<CallbackServer::Pending> pending;
  for (int i = 0; i < kRoom; ++i) {
    auto got = server.receive(30s);
    ASSERT_TRUE(got && *got) << "request " << i;
    pending.push_back(std::move(**got));
  }

  // One more: the system completes its handshake and takes its request, but the server leaves it in the backlog
  // while each of its connections has a request the caller has not answered.
  auto late = connect_to(port);
  ASSERT_TRUE(late);
  send_text(late.get(), "GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto none = server.receive(100ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(accept_backlog(port), 1u);
  EXPECT_TRUE(quiet(late.get()));
  for (const auto& fd : held) EXPECT_TRUE(quiet(fd.get()));

  // Answered and kept alive, the first connection waits for its next request: it gives way to the late one.
  ASSERT_TRUE(server.respond(pending[0], {200, "text/plain", "first"}));
  EXPECT_THAT(read_answer(held[0].get()), HasSubstr("first"));
  auto taken = server.receive(30s);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->request().target, "/late");
  EXPECT_TRUE(closed_by_server(held[0].get()));
  ASSERT_TRUE(server.respond(**taken, {200, "text/plain", "served late"}));
  EXPECT_THAT(read_answer(late.get()), HasSubstr("served late"));
  EXPECT_EQ(accept_backlog(port), 0u);
  // The others still get their answers.
  for (int i = 1; i < kRoom; ++i) {
    ASSERT_TRUE(server.respond(pending[i], {200, "text/plain", fmt::format("answer {}", i)}));
    EXPECT_THAT(read_answer(held[i].get()), HasSubstr(fmt::format("answer {}", i)));
  }
}

TEST(CallbackServer, AnAnswerInTheBackgroundIsWrittenWhileTheServerGoesOn) {
  auto bound = CallbackServer::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error().text();
  CallbackServer& server = **bound;
  auto first = connect_to(server.port());
  auto second = connect_to(server.port());
  ASSERT_TRUE(first && second);
  send_text(first.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = server.receive(30s);
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(server.respond_in_background(**a, {404, "text/plain", "not a"}));
  EXPECT_THAT(server.respond_in_background(**a, {404, "text/plain", "again"}).error().text(),
              HasSubstr("answered already"));
  // The connection, kept alive, takes its next request after the answer; the other is served meanwhile.
  send_text(second.get(), "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  send_text(first.get(), "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::vector<std::string> targets;
  for (int i = 0; i < 2; ++i) {
    auto got = server.receive(30s);
    ASSERT_TRUE(got && *got);
    targets.push_back((*got)->request().target);
    ASSERT_TRUE(server.respond(**got, {200, "text/plain", "answer " + targets.back()}));
  }
  EXPECT_THAT(targets, ::testing::UnorderedElementsAre("/b", "/c"));
  // Both answers on the first connection, in order, then its end.
  std::string on_first;
  char buf[4096];
  for (ssize_t n; (n = ::read(first.get(), buf, sizeof buf)) > 0;) on_first.append(buf, static_cast<std::size_t>(n));
  EXPECT_THAT(on_first, ::testing::MatchesRegex("HTTP/1.1 404 .*not aHTTP/1.1 200 .*answer /c"));
  EXPECT_THAT(read_answer(second.get()), HasSubstr("answer /b"));
}

TEST(CallbackServer, NoDescriptorForAConnectionClosesOneThatMayGiveWayElsePausesAccepting) {
  using Clock = std::chrono::steady_clock;
  {
    SCOPED_TRACE("a silent connection gives way");
    int tries = 0;
    CallbackServerLimits limits = room_of(64);
    limits.accept_backoff = 10min;  // a pause would outlast the receive below
    limits.accept_fault = [&tries] { return ++tries == 2 ? EMFILE : 0; };
    auto bound = CallbackServer::bind("127.0.0.1", 0, limits);
    ASSERT_TRUE(bound) << bound.error().text();
    auto silent = connect_to((*bound)->port());
    auto client = connect_to((*bound)->port());
    ASSERT_TRUE(silent && client);
    send_text(client.get(), "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto got = (*bound)->receive(30s);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->request().target, "/x");
    EXPECT_EQ(tries, 3);
    EXPECT_TRUE(closed_by_server(silent.get()));
  }

  SCOPED_TRACE("none may give way");
  constexpr auto kBackoff = 20ms;
  std::vector<Clock::time_point> tries;
  CallbackServerLimits limits;
  limits.accept_backoff = kBackoff;
  // The process, then the system, is out of descriptors; then one is free again.
  limits.accept_fault = [&tries] {
    tries.push_back(Clock::now());
    if (tries.size() == 1) return EMFILE;
    if (tries.size() == 2) return ENFILE;
    return 0;
  };
  auto bound = CallbackServer::bind("127.0.0.1", 0, limits);
  ASSERT_TRUE(bound) << bound.error().text();
  CallbackServer& server = **bound;

  auto client = connect_to(server.port());
  ASSERT_TRUE(client);
  send_text(client.get(), "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto got = server.receive(30s);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->request().target, "/x");

  // One try per pause, each after the whole backoff, instead of a try for every turn of the loop.
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_GE(tries[1] - tries[0], kBackoff);
  EXPECT_GE(tries[2] - tries[1], kBackoff);
  ASSERT_TRUE(server.respond(**got, {200, "text/plain", "ok"}));
  EXPECT_THAT(read_answer(client.get()), HasSubstr("200 OK"));
}

// A listener of this process on [::1]:port (port 0: one the system picks); none when the system has no IPv6 loopback.
platform::UniqueFd ipv6_loopback_listener(std::uint16_t port = 0) {
  platform::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  const int only = 1;
  if (!fd || ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0)
    fd.reset();
  return fd;
}

// A browser sent to http://localhost:<port>/ tries ::1 first: the sign-in's server takes it on either loopback, at
// the one port, and does not start when another program holds that port on ::1 (which would get the browser).
TEST(CallbackServer, TheLoopbackServerTakesTheBrowserOnEitherLoopbackAndWantsBoth) {
  if (!ipv6_loopback_listener()) GTEST_SKIP() << "this system has no IPv6 loopback";
  auto bound = CallbackServer::bind_loopback(0, room_of(8));
  ASSERT_TRUE(bound) << bound.error().text();
  CallbackServer& server = **bound;
  for (const bool v6 : {true, false}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    platform::UniqueFd fd;
    if (v6) {
      fd = platform::UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(server.port());
      a.sin6_addr = in6addr_loopback;
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    } else {
      fd = connect_to(server.port());
      ASSERT_TRUE(fd);
    }
    send_text(fd.get(), "GET /callback HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    auto got = server.receive(30s);
    ASSERT_TRUE(got && *got);
    ASSERT_TRUE(server.respond(**got, {200, "text/plain", "reached"}));
    EXPECT_THAT(read_answer(fd.get()), HasSubstr("reached"));
  }

  // Another program on ::1 at the port wanted: no server, and the reason names the address.
  auto squatter = ipv6_loopback_listener();
  ASSERT_TRUE(squatter);
  sockaddr_in6 held{};
  socklen_t size = sizeof held;
  ASSERT_EQ(::getsockname(squatter.get(), reinterpret_cast<sockaddr*>(&held), &size), 0);
  const std::uint16_t port = ntohs(held.sin6_port);
  auto refused = CallbackServer::bind_loopback(port);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr(fmt::format("bind [::1]:{}", port)));
}

}  // namespace
}  // namespace tovik::auth
