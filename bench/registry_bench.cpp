// Saving the component registry (registry.json) with many agents: the whole save as an apply, a rollback or an
// uninstall makes it under the install lock (the text, the check of the file it replaces, the temporary file and the
// rename). The cost per agent should not grow with the registry: "time_per_agent" is the time of one agent (in
// seconds), and BM_RegistrySaveGrowth saves both sizes in one round and reports "ratio_100k_to_10k" (10 when the
// save is linear, 100 when it is quadratic).
//
// The file lies in a fresh folder below $TMPDIR (else /tmp), removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_folder.h"
#include "component/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

// A registry of `agents` entries shaped like an apply's: a version folder, a data folder, an interpreter, a port and
// a previous version.
component::Registry registry_of(std::int64_t agents) {
  component::Registry registry;
  registry.migrated = true;
  registry.app.version = "0.5.5";
  for (std::int64_t i = 0; i < agents; ++i) {
    const std::string id = fmt::format("agent-{:06}", i);
    const std::string root = "/home/someone/.local/share/com.norquil.vantor-tovik/agents/" + id;
    component::AgentEntry entry;
    entry.current_version = "1.2.0";
    entry.install_path = root + "/1.2.0";
    entry.data_dir = "/home/someone/.tovik/agents/" + id;
    entry.venv_python = root + "/1.2.0/.venv/bin/python";
    entry.port = static_cast<std::uint16_t>(20000 + i % 30000);
    entry.previous_version = "1.1.0";
    registry.agents.emplace(id, std::move(entry));
  }
  return registry;
}

struct Folder {
  fs::path path;
  Folder() {
    auto made = bench::make_bench_folder("tovik-registry-bench");
    if (!made) std::abort();
    path = *made;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void save_or_abort(const fs::path& file, const component::Registry& registry) {
  if (!component::save_component_registry(file, registry)) std::abort();
}

void BM_RegistrySave(benchmark::State& state) {
  const std::int64_t agents = state.range(0);
  const component::Registry registry = registry_of(agents);
  Folder folder;
  const fs::path file = folder.path / "components" / "registry.json";
  save_or_abort(file, registry);  // a save replaces a file that is there, as every save after the first does
  for (auto _ : state) save_or_abort(file, registry);
  state.SetItemsProcessed(state.iterations() * agents);
  state.counters["time_per_agent"] = benchmark::Counter(static_cast<double>(state.iterations() * agents),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["file_mb"] = static_cast<double>(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_RegistrySave)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Both sizes in one round: the ratio of their save times, measured side by side.
void BM_RegistrySaveGrowth(benchmark::State& state) {
  const component::Registry small = registry_of(10'000);
  const component::Registry large = registry_of(100'000);
  Folder folder;
  const fs::path small_file = folder.path / "small" / "registry.json";
  const fs::path large_file = folder.path / "large" / "registry.json";
  save_or_abort(small_file, small);
  save_or_abort(large_file, large);
  double small_seconds = 0;
  double large_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    save_or_abort(small_file, small);
    auto t1 = std::chrono::steady_clock::now();
    save_or_abort(large_file, large);
    auto t2 = std::chrono::steady_clock::now();
    small_seconds += std::chrono::duration<double>(t1 - t0).count();
    large_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio_100k_to_10k"] = large_seconds / small_seconds;
}
BENCHMARK(BM_RegistrySaveGrowth)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
