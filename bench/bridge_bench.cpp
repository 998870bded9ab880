// The bridge's round trip (page -> native -> page) in the real web view. Run under a display, for example
// `xvfb-run -a build/bench/bench_bridge`.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <optional>

#include "context/app_config.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using namespace tovik;

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const ipc = window.__TOVIK_IPC__;
window.runBench = async (n, parallel) => {
  const t0 = performance.now();
  if (parallel) {
    await Promise.all(Array.from({ length: n }, (_, i) => ipc.invoke("bench_echo", { i })));
  } else {
    for (let i = 0; i < n; i++) await ipc.invoke("bench_echo", { i });
  }
  await ipc.invoke("bench_done", { ms: performance.now() - t0 });
};
ipc.invoke("bench_ready", {});
</script></body></html>)HTML";

class BenchPage : public context::AssetSource {
 public:
  std::optional<context::ServedAsset> get(std::string_view) const override {
    return context::ServedAsset{"text/html", kPage, std::nullopt};
  }
};

struct Harness {
  std::unique_ptr<shell::GtkShell> shell;
  bool ready = false;
  std::optional<double> done_ms;

  bool start() {
    auto ctx = context::build_application_context(std::make_shared<BenchPage>());
    ctx.config.app.windows.resize(1);  // "main" only
    shell::ShellHooks hooks;
    hooks.dispatcher = [this](shell::Shell&, shell::Invocation inv, shell::Responder r) {
      if (inv.command == "bench_echo") return r.resolve(inv.args);
      if (inv.command == "bench_ready") ready = true;
      if (inv.command == "bench_done") done_ms = inv.args["ms"].get<double>();
      r.resolve(nullptr);
    };
    auto built = shell::GtkShell::build(ctx, std::move(hooks));
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().text().c_str());
      return false;
    }
    shell = std::move(*built);
    while (!ready) gtk_main_iteration();
    return true;
  }

  double batch(int n, bool parallel) {
    done_ms.reset();
    (void)shell->eval_script("main", "runBench(" + std::to_string(n) + "," + (parallel ? "true" : "false") + ")");
    while (!done_ms) gtk_main_iteration();
    return *done_ms / 1000.0;
  }
};

Harness& harness() {
  static Harness h;
  static bool ok = h.start();
  if (!ok) std::abort();
  return h;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool parallel = state.range(1) != 0;
  auto& h = harness();
  for (auto _ : state) state.SetIterationTime(h.batch(n, parallel));
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_BridgeRoundTrip)
    ->ArgNames({"calls", "in_flight"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
