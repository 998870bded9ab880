// The chat client under a notification flood from the fake adapter: notifications per second from the adapter's
// output to emitted page events, and the answer latency of a request queued behind a burst of 10,000 of them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "acp/client.h"
#include "acp/session_updates.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr int kBurst = 10000;

// Counts the events instead of keeping them.
class CountingShell : public shell::HeadlessShell {
 public:
  void emit(std::string_view, nlohmann::ordered_json) override {
    if (++count_ == target_) {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    }
  }
  void expect(int n) {
    count_ = 0;
    target_ = n;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_.load() >= target_; });
  }

 private:
  std::atomic<int> count_{0};
  int target_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
};

fs::path make_core() {
  const fs::path dir = fs::temp_directory_path() / ("tovik-acp-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy(fs::path(TOVIK_FAKE_ACP_CORE) / "acp_adapter", dir / "acp_adapter", fs::copy_options::recursive);
  // Every request is answered only after a burst of notifications.
  std::ofstream(dir / "scenario.json") << R"({"steps": [], "then": "burst", "burst": )" << kBurst << "}";
  return dir;
}

template <typename T>
T wait_on(rt::Runtime& runtime, rt::Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(
      runtime.executor(),
      [](rt::Task<T> t, std::promise<T>& p) -> rt::Task<void> { p.set_value(co_await std::move(t)); }(std::move(task),
                                                                                                      promise),
      boost::asio::detached);
  return future.get();
}

// One adapter for the whole run; each iteration sends one request, which the adapter answers after its burst.
void BM_AnswerBehindNotificationBurst(benchmark::State& state) {
  rt::Runtime runtime(rt::RuntimeOptions{4, 2});
  const fs::path core = make_core();
  auto location = children::find_python(core);
  if (!location) {
    state.SkipWithError("no python");
    return;
  }
  auto spawned = wait_on(runtime, acp::spawn_acp_adapter(*location));
  if (!spawned) {
    state.SkipWithError("spawn failed");
    return;
  }
  CountingShell shell;
  auto app_state = std::make_shared<state::AppState>("/p", core, "/s", "/s/db", "key", std::nullopt);
  auto client = spawned->client;
  rt::spawn(runtime.executor(), acp::acp_event_pump(shell, std::move(spawned->events), app_state, client,
                                                    std::make_shared<std::atomic<bool>>(false)));
  double answer_seconds = 0;
  double events_seconds = 0;
  for (auto _ : state) {
    shell.expect(kBurst);
    const auto start = std::chrono::steady_clock::now();
    auto answer = wait_on(runtime, acp::send_request_value(client, "session/prompt", nlohmann::ordered_json::object()));
    const auto answered = std::chrono::steady_clock::now();
    shell.wait();
    const auto emitted = std::chrono::steady_clock::now();
    if (!answer) state.SkipWithError("request failed");
    answer_seconds += std::chrono::duration<double>(answered - start).count();
    events_seconds += std::chrono::duration<double>(emitted - start).count();
    state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
  }
  state.counters["answer_latency_ms"] = benchmark::Counter(answer_seconds * 1000 / state.iterations());
  state.counters["notifications_per_s"] = benchmark::Counter(kBurst * state.iterations() / events_seconds);
  client.reset();
  fs::remove_all(core);
}
BENCHMARK(BM_AnswerBehindNotificationBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
