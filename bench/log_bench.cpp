// Logging: lines per second through the queue to the daily file, and what one logging call costs its caller
// (enabled, and filtered out). Writes into a scratch folder under the system's temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/log.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr std::string_view kTarget = "vantor_tovik_lib::gateway::supervisor";

fs::path scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tovik-log-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The process-wide logger as init_logging sets it up, without standard error so that only the file is written.
log::Logger& process_logger() {
  static log::Logger* logger = [] {
    log::LoggerOptions options;
    options.file_dir = scratch_dir();
    options.stderr_fd = -1;
    auto created = log::Logger::create(options);
    if (!created || !log::install_default(std::move(*created))) std::abort();
    return log::default_logger();
  }();
  return *logger;
}

void log_one(std::int64_t i, const fs::path& path) {
  log::info(kTarget, "gateway health probe", {{"pid", 4242}, {"port", 39100}, {"attempt", i}, {"path", path}});
}

// End to end: lines formatted, queued and written to the file, per second. Each round queues 10,000 lines
// (well under the queue's capacity, so nothing is dropped) and waits until the writer has written them.
void BM_LinesThroughQueueToFile(benchmark::State& state) {
  auto& logger = process_logger();
  const fs::path path = "/home/user/.tovik/agents/gateway/config.yaml";
  constexpr int kRound = 10'000;
  for (auto _ : state) {
    for (int i = 0; i < kRound; ++i) log_one(i, path);
    logger.flush();
  }
  state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_LinesThroughQueueToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The caller's cost of one enabled line: format it and queue it. The writer drains the queue in the background;
// every 50,000 lines the timer stops while the queue is drained, so that no line is dropped.
void BM_CallerCostEnabled(benchmark::State& state) {
  auto& logger = process_logger();
  const fs::path path = "/home/user/.tovik/agents/gateway/config.yaml";
  std::int64_t i = 0;
  for (auto _ : state) {
    log_one(i, path);
    if (++i % 50'000 == 0) {
      state.PauseTiming();
      logger.flush();
      state.ResumeTiming();
    }
  }
  logger.flush();  // the timer has stopped with the loop
}
BENCHMARK(BM_CallerCostEnabled);

// The caller's cost of a line the filter drops (DEBUG of a foreign target under the default filter).
void BM_CallerCostFilteredOut(benchmark::State& state) {
  process_logger();
  const fs::path path = "/home/user/.tovik/agents/gateway/config.yaml";
  std::int64_t i = 0;
  for (auto _ : state) {
    log::debug("hyper::proto::h1", "parsed headers", {{"pid", 4242}, {"attempt", i++}, {"path", path}});
  }
}
BENCHMARK(BM_CallerCostFilteredOut);

// The same for a TRACE line of our own target, which passes the quick level check and is dropped by the
// target's directive.
void BM_CallerCostFilteredOwnTarget(benchmark::State& state) {
  process_logger();
  std::int64_t i = 0;
  for (auto _ : state) log::trace(kTarget, "tick", {{"attempt", i++}});
}
BENCHMARK(BM_CallerCostFilteredOwnTarget);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  log::flush();
  std::error_code ec;
  fs::remove_all(scratch_dir(), ec);
  return 0;
}
