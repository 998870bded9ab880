// The sign-in callback server under 2,000 connections held open and silent: the CPU the process burns per second
// of wall time while the server waits for a request (it has taken its 64, the rest wait in the listen backlog).
// Argument 1 runs the same with the open-file limit just above what the process holds, so that every further
// accept fails for want of a descriptor and the server must pause instead of retrying.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <vector>

#include "auth/callback_server.h"
#include "platform/open_file_limit.h"
#include "platform/unique_fd.h"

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
  limits.read_timeout = 10min;  // none is dropped while measured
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

}  // namespace

BENCHMARK_MAIN();
