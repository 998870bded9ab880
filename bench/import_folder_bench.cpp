// The largest import the sales agent's import folder allows: 200 files, 80 MiB in all (a products workbook and
// 199 pictures of random bytes), read by `read_sales_agent_import_folder` dispatched as the page calls it.
//
//   BM_ImportFolderCommand: the time from the dispatch to the answer (the whole command runs inside the dispatch
//     call) and the extra memory: the peak resident size during the call less the size before it (the peak is
//     reset through /proc/self/clear_refs; hwm_reset 0 where that is not allowed, then the peak's growth).
//   BM_ImportFolderReader: the walk, the reads and the encoding alone, without the dispatch and the JSON answer
//     (the dispatcher writes every answer out once to check it can be sent, a second copy of the base64 text).
//   BM_ReadAndEncodeFloor: the floor: each file read whole with one ifstream and encoded with the same base64,
//     kept in a vector, with nothing else (no walk, no checks, no JSON).
//
// The files lie in a fresh folder below $TMPDIR (else /tmp), made once and removed at the end.
#include <benchmark/benchmark.h>

#include "bench_folder.h"
#include "bench_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "core/base64.h"
#include "desktop/import_folder.h"
#include "shell/headless/headless_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr std::uint64_t kTotal = 83886080;  // the import's limit
constexpr int kFiles = 200;

fs::path g_bench_root;

struct Subject {
  fs::path folder;
  std::vector<fs::path> files;
  std::optional<std::string> error;

  static Subject& get() {
    static Subject s = make();
    return s;
  }

 private:
  static Subject make() {
    Subject s;
    auto root = tovik::bench::make_bench_folder("tovik-import-bench");
    if (!root) {
      s.error = "make the bench folder";
      return s;
    }
    g_bench_root = *root;
    s.folder = *root / "import";
    fs::create_directories(s.folder / "pictures");
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    const std::uint64_t each = kTotal / kFiles;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p =
          i == 0 ? s.folder / "products.xlsx" : s.folder / "pictures" / fmt::format("picture-{:03}.png", i);
      const std::uint64_t size = i == 0 ? kTotal - each * (kFiles - 1) : each;
      std::string data(size, '\0');
      for (auto& c : data) {  // xorshift: content no cache or file system can shortcut
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      s.files.push_back(p);
    }
    return s;
  }
};

void BM_ReadAndEncodeFloor(benchmark::State& state) {
  const Subject& subject = Subject::get();
  if (subject.error) return state.SkipWithError(subject.error->c_str());
  std::uint64_t extra = 0;
  bool reset = true;
  for (auto _ : state) {
    bench::PeakMemory peak;
    std::vector<std::string> encoded;
    for (const auto& p : subject.files) {
      std::ifstream in(p, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      encoded.push_back(core::base64_encode(data));
    }
    extra = std::max(extra, peak.extra());
    reset = reset && peak.reset();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["extra_memory_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["hwm_reset"] = reset ? 1 : 0;
}
BENCHMARK(BM_ReadAndEncodeFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The reader alone, without the dispatch and the JSON answer.
void BM_ImportFolderReader(benchmark::State& state) {
  const Subject& subject = Subject::get();
  if (subject.error) return state.SkipWithError(subject.error->c_str());
  std::uint64_t extra = 0;
  bool reset = true;
  for (auto _ : state) {
    bench::PeakMemory peak;
    auto files = desktop::read_sales_agent_import_folder(subject.folder);
    extra = std::max(extra, peak.extra());
    reset = reset && peak.reset();
    if (!files || files->size() != static_cast<std::size_t>(kFiles)) return state.SkipWithError("the read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["extra_memory_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["hwm_reset"] = reset ? 1 : 0;
}
BENCHMARK(BM_ImportFolderReader)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ImportFolderCommand(benchmark::State& state) {
  const Subject& subject = Subject::get();
  if (subject.error) return state.SkipWithError(subject.error->c_str());
  shell::HeadlessShell shell;
  std::uint64_t extra = 0;
  bool reset = true;
  for (auto _ : state) {
    bench::PeakMemory peak;
    shell::Invocation inv;
    inv.window = "main";
    inv.command = "read_sales_agent_import_folder";
    inv.args = {{"path", subject.folder.string()}};
    std::promise<Result<nlohmann::ordered_json>> answer;
    app::invoke_handler(shell, std::move(inv),
                        shell::Responder([&](Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); }));
    auto files = answer.get_future().get();
    extra = std::max(extra, peak.extra());
    reset = reset && peak.reset();
    state.PauseTiming();
    if (!files) return state.SkipWithError(files.error().text().c_str());
    if (files->size() != static_cast<std::size_t>(kFiles)) return state.SkipWithError("not every file was read");
    files = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["extra_memory_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["hwm_reset"] = reset ? 1 : 0;
}
BENCHMARK(BM_ImportFolderCommand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_bench_root.empty()) fs::remove_all(g_bench_root, ec);
  return 0;
}
