// The bounds of the loopback callback server: the connections it takes at once, with the rest left in the system's
// listen backlog, and the pause in accepting when the system has no descriptor to give.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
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

TEST(CallbackServer, TakesItsRoomOfConnectionsAtOnceAndLeavesTheNextInTheBacklog) {
  CallbackServerLimits limits;
  limits.max_connections = 64;
  auto bound = CallbackServer::bind("127.0.0.1", 0, limits);
  ASSERT_TRUE(bound) << bound.error().text();
  CallbackServer& server = **bound;
  const std::uint16_t port = server.port();

  std::vector<platform::UniqueFd> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(connect_to(port));
    ASSERT_TRUE(held.back());
    send_text(held.back().get(), fmt::format("GET /held/{} HTTP/1.1\r\nHost: x\r\n\r\n", i));
  }
  std::vector<CallbackServer::Pending> pending;
  for (int i = 0; i < 64; ++i) {
    auto got = server.receive(30s);
    ASSERT_TRUE(got && *got) << "request " << i;
    pending.push_back(std::move(**got));
  }

  // The 65th: the system completes its handshake and takes its request, but the server does not accept it.
  auto late = connect_to(port);
  ASSERT_TRUE(late);
  send_text(late.get(), "GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The 64 it holds are served meanwhile, a second request on a kept-alive one included.
  ASSERT_TRUE(server.respond(pending[0], {200, "text/plain", "first"}));
  EXPECT_THAT(read_answer(held[0].get()), HasSubstr("first"));
  send_text(held[0].get(), "GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto again = server.receive(30s);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->request().target, "/again");
  EXPECT_EQ(accept_backlog(port), 1u);
  pollfd p{late.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the 65th got an answer";

  // That connection closes with its answer: the 65th is taken and served.
  ASSERT_TRUE(server.respond(**again, {200, "text/plain", "bye"}));
  auto taken = server.receive(30s);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->request().target, "/late");
  ASSERT_TRUE(server.respond(**taken, {200, "text/plain", "served late"}));
  EXPECT_THAT(read_answer(late.get()), HasSubstr("served late"));
  EXPECT_EQ(accept_backlog(port), 0u);
}

TEST(CallbackServer, NoDescriptorForAConnectionPausesAcceptingForTheBackoff) {
  using Clock = std::chrono::steady_clock;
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

}  // namespace
}  // namespace tovik::auth
