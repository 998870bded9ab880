// An agent backend's readiness: from the moment the stand-in backend opens its port to the "running" event, with
// the default probe settings (a request every 400 ms). The backend opens its port 150 ms after it starts, so the
// probe's phase against the opening varies with the interpreter's start. To reach: under one probe pause plus one
// request.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "agent_host/host.h"
#include "agent_host/runtime.h"
#include "shell/headless/headless_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

// Notes when the first "running" status arrives.
class RunningShell : public shell::HeadlessShell {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    // The name is tested first, so the payload's fields are looked up only for status events.
    if (event != "agent:status" || payload["status"]["kind"] != "running") return;
    std::lock_guard lock(mutex_);
    // Later "running" events leave the time alone until reset() clears it.
    if (!at_) at_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  std::chrono::steady_clock::time_point wait_running() {
    std::unique_lock lock(mutex_);
    // The predicate lets an event that came before this call end the wait at once.
    cv_.wait(lock, [&] { return at_.has_value(); });
    return *at_;
  }
  // Must run before each start: with the previous time still set, wait_running() would return it
  // immediately.
  void reset() {
    std::lock_guard lock(mutex_);
    at_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// Binding with the port left at zero makes the kernel choose a free one, which getsockname reads
// back. The socket is closed before returning, so that the backend can bind the port itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

template <typename T>
T block_on(rt::Runtime& runtime, rt::Task<T> task) {
  std::promise<T> promise;
  auto done = promise.get_future();
  // The lambda captures nothing: the task and the promise reference are parameters, kept in the
  // coroutine's frame after the lambda itself is gone. The promise stays on this stack, valid
  // because get() blocks until it is set.
  runtime.spawn([](rt::Task<T> t, std::promise<T>& p) -> rt::Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      p.set_value();
    } else {
      p.set_value(co_await std::move(t));
    }
  }(std::move(task), promise));
  return done.get();
}

void BM_ListeningToRunning(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("agent-host-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "install" / ".venv" / "bin");
  fs::create_symlink("/usr/bin/python3", root / "install" / ".venv" / "bin" / "python");
  std::ofstream(root / "install" / "scenario.json") << R"({"delay": 0.15})";
  ::setenv("PYTHONPATH", TOVIK_FAKE_AGENT_BACKEND, 1);

  agent_host::AgentLaunchSpec spec;
  spec.agent_id = "bench-agent";
  spec.interpreter = root / "install" / ".venv" / "bin" / "python";
  spec.install_path = root / "install";
  spec.data_dir = root / "data";
  RunningShell shell;
  rt::Runtime runtime(rt::RuntimeOptions{4, 8});
  auto host = agent_host::new_agent_host();

  for (auto _ : state) {
    shell.reset();
    // Drops the previous iteration's log, so that its time cannot be read as this one's; on the
    // first pass there is nothing to remove, which is no error.
    fs::remove(root / "install" / "listening.log");
    spec.port = free_port();
    block_on(runtime, agent_host::start_agent_backend(spec, shell, host));
    const auto running = shell.wait_running();
    std::ifstream in(root / "install" / "listening.log");
    long long listening_ns = 0;
    in >> listening_ns;
    // The logged number is taken as nanoseconds since the steady clock's epoch, so the backend
    // must write it from that same clock. With 5,000,000,000 logged and "running" noted at
    // 5,120,000,000, the iteration counts as 0.12 s, shown as 120 ms.
    const auto listening = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(listening_ns));
    state.SetIterationTime(std::chrono::duration<double>(running - listening).count());
    // Outside the measured span; the next iteration starts the same agent id again on the same
    // host.
    block_on(runtime, agent_host::stop_agent_backend(shell, host, spec.agent_id));
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ListeningToRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
