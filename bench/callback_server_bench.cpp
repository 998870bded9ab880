// The sign-in callback server under 2,000 connections held open and silent: the CPU the process burns per second
// of wall time while the server waits for a request. Argument 1 runs the same with the open-file limit just above
// what the process holds, so that every further accept fails for want of a descriptor and the server must pause
// instead of retrying.
//
// And the time from the browser's callback sent to its page read, with the sign-in's own loop, room and deadlines:
// behind three connections that send requests back to back and never read (`BM_CallbackBehindNonReadingPeers`),
// and behind 8,000 connections, half silent and half sending a body too slowly, each reopened when the server
// closes it, held for 30 s before the callback (`BM_CallbackBehindHeldConnections`).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "auth/callback_server.h"
#include "auth/google_oauth.h"
#include "platform/open_file_limit.h"
#include "platform/unique_fd.h"
#include "shell/headless/headless_shell.h"

namespace {

using namespace tovik;
using namespace std::chrono_literals;

constexpr int kConnections = 2000;

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

platform::UniqueFd connect_to(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

void BM_CallbackServerCpuUnderHeldConnections(benchmark::State& state) {
  const bool starved = state.range(0) != 0;
  if (auto raised = platform::raise_open_file_limit(); !raised) {
    state.SkipWithError(raised.error().text().c_str());
    return;
  }
  auth::CallbackServerLimits limits;
  limits.head_timeout = 10min;  // none is dropped while measured
  auto server = auth::CallbackServer::bind("127.0.0.1", 0, limits);
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return;
  }
  std::vector<platform::UniqueFd> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(connect_to((*server)->port()));
    if (!clients.back()) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  if (starved) {
    // Room for ten more descriptors: the server takes ten connections and then finds none.
    const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(open + 10);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  // The server takes what it takes before the measure starts.
  (void)(*server)->receive(200ms);

  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    auto got = (*server)->receive(1s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    cpu += process_cpu_seconds() - cpu_start;
    wall += elapsed;
    state.SetIterationTime(elapsed);
    if (!got || *got) state.SkipWithError("the server failed or took a request");
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  state.counters["cpu_s_per_s"] = benchmark::Counter(cpu / wall);
}
BENCHMARK(BM_CallbackServerCpuUnderHeldConnections)
    ->ArgName("starved")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

platform::UniqueFd connect_with(std::uint16_t port, int receive_buffer, int send_timeout_s) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const timeval wait{send_timeout_s, 0};
  if (send_timeout_s > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// The sign-in's loop on the server, on a thread of its own.
std::future<auth::AuthResult<state::CurrentUser>> start_loop(std::unique_ptr<auth::CallbackServer> server,
                                                             shell::Shell& shell, std::chrono::seconds deadline) {
  return std::async(std::launch::async, [server = std::move(server), &shell, deadline]() mutable {
    auth::GoogleOAuthSettings settings{"cid", "csecret", "http://127.0.0.1:9/auth", "http://127.0.0.1:9/token"};
    return auth::oauth_callback_loop(std::move(server), shell, settings, auth::OAuthAttempt{"s", "v"},
                                     auth::CallbackLoopOptions{deadline});
  });
}

// Seconds from the callback sent to its page read to the end; negative when no page came.
double callback_seconds(std::uint16_t port) {
  auto fd = connect_with(port, 0, 0);
  if (!fd) return -1;
  const std::string request =
      "GET /callback/googlelogin?state=s&error=denied HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string page;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) page.append(buf, static_cast<std::size_t>(n));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return page.find("200 OK") == std::string::npos ? -1 : took;
}

void BM_CallbackBehindNonReadingPeers(benchmark::State& state) {
  for (auto _ : state) {
    auto server = auth::CallbackServer::bind("127.0.0.1", 0);
    if (!server) {
      state.SkipWithError(server.error().text().c_str());
      return;
    }
    const std::uint16_t port = (*server)->port();
    shell::HeadlessShell shell;
    shell.add_window("main");
    auto loop = start_loop(std::move(*server), shell, 120s);
    // Three peers send requests back to back until the server no longer reads them (their answers back up).
    std::vector<platform::UniqueFd> peers;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(connect_with(port, 4096, 0));
      ::fcntl(peers.back().get(), F_SETFL, O_NONBLOCK);
    }
    const std::string stray = "GET /stray HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<int> backed_up{0};
    std::thread senders([&] {
      std::vector<bool> counted(peers.size(), false);
      while (!stop) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
          pollfd p{peers[i].get(), POLLOUT, 0};
          if (::poll(&p, 1, 10) != 1) continue;
          const ssize_t n = ::send(peers[i].get(), stray.data(), stray.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n <= 0 && !counted[i]) {
            counted[i] = true;
            ++backed_up;
          }
        }
      }
    });
    while (backed_up < 3) std::this_thread::sleep_for(10ms);
    const double took = callback_seconds(port);
    stop = true;
    senders.join();
    (void)loop.get();
    if (took < 0) {
      state.SkipWithError("no page");
      return;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_CallbackBehindNonReadingPeers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CallbackBehindHeldConnections(benchmark::State& state) {
  constexpr std::size_t kHeld = 8000;
  if (auto raised = platform::raise_open_file_limit(); !raised) {
    state.SkipWithError(raised.error().text().c_str());
    return;
  }
  std::uint64_t reopened = 0;
  for (auto _ : state) {
    auto server = auth::CallbackServer::bind("127.0.0.1", 0);
    if (!server) {
      state.SkipWithError(server.error().text().c_str());
      return;
    }
    const std::uint16_t port = (*server)->port();
    shell::HeadlessShell shell;
    shell.add_window("main");
    auto loop = start_loop(std::move(*server), shell, 300s);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> closed{0};
    std::thread flood([&] {
      std::vector<platform::UniqueFd> held(kHeld);
      std::vector<pollfd> polled;
      std::vector<std::size_t> which;
      char buf[512];
      const std::string_view slow = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx";
      while (!stop) {
        for (std::size_t i = 0; i < held.size() && !stop; ++i) {
          if (held[i]) continue;
          held[i] = connect_with(port, 0, 1);
          if (held[i] && i % 2 == 1) (void)::send(held[i].get(), slow.data(), slow.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        polled.clear();
        which.clear();
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (!held[i]) continue;
          polled.push_back({held[i].get(), POLLIN | POLLRDHUP, 0});
          which.push_back(i);
        }
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (std::size_t k = 0; k < polled.size(); ++k) {
          if (polled[k].revents == 0) continue;
          const ssize_t n = ::recv(polled[k].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
          held[which[k]].reset();
          ++closed;
        }
      }
    });
    std::this_thread::sleep_for(30s);
    const double took = callback_seconds(port);
    stop = true;
    flood.join();
    (void)loop.get();
    reopened += closed;
    if (took < 0) {
      state.SkipWithError("no page");
      return;
    }
    state.SetIterationTime(took);
  }
  state.counters["closed_per_run"] =
      benchmark::Counter(static_cast<double>(reopened) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CallbackBehindHeldConnections)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
