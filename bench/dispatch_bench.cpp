// The native side of a command call: name lookup, a synchronous dispatch, and an asynchronous one (the dispatch
// alone, and dispatch to answer).
#include <benchmark/benchmark.h>

#include <atomic>

#include "app/command_table.h"
#include "app/commands.h"
#include "shell/headless/headless_shell.h"

namespace {

using namespace tovik;

void BM_NameLookup(benchmark::State& state) {
  auto specs = app::command_specs();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::find_command(specs[i++ % specs.size()].name));
  }
}
BENCHMARK(BM_NameLookup);

void BM_NameLookupMiss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(app::find_command("acp_stop_now"));
}
BENCHMARK(BM_NameLookupMiss);

shell::Invocation invocation(const char* command, nlohmann::ordered_json args) {
  shell::Invocation inv;
  inv.window = "main";
  inv.command = command;
  inv.args = std::move(args);
  return inv;
}

void BM_DispatchSync(benchmark::State& state) {
  shell::HeadlessShell shell;
  size_t answered = 0;
  for (auto _ : state) {
    app::invoke_handler(shell, invocation("app_platform", nlohmann::ordered_json::object()),
                        shell::Responder([&](Result<nlohmann::ordered_json>) { ++answered; }));
  }
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_DispatchSync);

// The dispatch of an asynchronous command returns once its task is submitted; answers arrive on the workers.
void BM_DispatchAsync(benchmark::State& state) {
  shell::HeadlessShell shell;
  auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
  shell.managed().manage(runtime);
  std::atomic<size_t> answered{0};
  size_t sent = 0;
  for (auto _ : state) {
    app::invoke_handler(shell, invocation("acp_cancel", {{"sessionId", "s"}}),
                        shell::Responder([&](Result<nlohmann::ordered_json>) { answered.fetch_add(1); }));
    ++sent;
  }
  // The loop's timing has ended: waiting for the answers is not counted.
  while (answered.load() < sent) std::this_thread::yield();
  runtime->shutdown();
}
BENCHMARK(BM_DispatchAsync);

// Dispatch to answer, one call at a time.
void BM_AsyncRoundTrip(benchmark::State& state) {
  shell::HeadlessShell shell;
  auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
  shell.managed().manage(runtime);
  std::atomic<size_t> answered{0};
  size_t sent = 0;
  for (auto _ : state) {
    app::invoke_handler(shell, invocation("acp_cancel", {{"sessionId", "s"}}),
                        shell::Responder([&](Result<nlohmann::ordered_json>) { answered.fetch_add(1); }));
    ++sent;
    while (answered.load() < sent) {
    }
  }
  runtime->shutdown();
}
BENCHMARK(BM_AsyncRoundTrip);

}  // namespace

BENCHMARK_MAIN();
