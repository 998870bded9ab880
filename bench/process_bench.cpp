// Child processes and port holders: how long a Python child takes from spawn to its first line of output
// (with a plain program beside it, for the share of the process layer), and what one port-holder lookup costs
// when the port is held (the whole descriptor scan) and when it is free (the listener table only).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/ports.h"
#include "platform/process.h"
#include "platform/process_lookup.h"

namespace {

using namespace tovik;

std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Spawns the command, reads its first line and reports the time to that line; the wait for its end is not
// counted.
void spawn_to_first_line(benchmark::State& state, const std::function<platform::Command()>& make) {
  for (auto _ : state) {
    auto cmd = make();
    cmd.stdout_stream(platform::Stdio::piped());
    auto start = std::chrono::steady_clock::now();
    auto child = platform::spawn(std::move(cmd));
    if (!child) {
      state.SkipWithError(child.error().text().c_str());
      return;
    }
    auto out = child->take_stdout();
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') {
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    (void)child->wait();
  }
}

void BM_PythonSpawnToFirstLine(benchmark::State& state) {
  spawn_to_first_line(state, [] {
    platform::Command c(python());
    c.arg(TOVIK_CHILD_PROBE).arg("line");
    return c;
  });
}
BENCHMARK(BM_PythonSpawnToFirstLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_PlainSpawnToFirstLine(benchmark::State& state) {
  spawn_to_first_line(state, [] {
    platform::Command c("/bin/echo");
    c.arg("ready");
    return c;
  });
}
BENCHMARK(BM_PlainSpawnToFirstLine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

std::uint16_t listen_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void BM_PortHolderLookupHeld(benchmark::State& state) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto port = listen_loopback(fd.get());
  for (auto _ : state) {
    auto pid = platform::find_listening_pid(port);
    if (pid != platform::current_process_id()) state.SkipWithError("the holder was not found");
    benchmark::DoNotOptimize(pid);
  }
}
BENCHMARK(BM_PortHolderLookupHeld)->Unit(benchmark::kMicrosecond);

void BM_PortHolderLookupFree(benchmark::State& state) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto port = listen_loopback(fd.get());
  fd.reset();
  for (auto _ : state) benchmark::DoNotOptimize(platform::find_listening_pid(port));
}
BENCHMARK(BM_PortHolderLookupFree)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
