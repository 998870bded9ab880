// Staging a large attachment: the extra memory the process takes while `stage_file_path` copies a 2 GiB file of
// real data (no holes) into the outbound folder, as the page calls it, and while the copy goes through the fixed
// buffer alone (the path taken where the kernel cannot copy between the two files). The goal is under 64 MiB
// either way; the whole file is never held.
//
// Extra memory is the peak resident size during the copy less the resident size before it: the peak is reset to
// the current size through /proc/self/clear_refs before each copy (counter hwm_reset 1). Where that reset is not
// allowed, the peak's growth is reported instead (hwm_reset 0), which can read low.
//
// The files lie in a fresh folder below $TMPDIR (else /tmp); it needs 4 GiB free while the benchmark runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include "bench_folder.h"
#include "bench_support.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "platform/file_copy.h"
#include "platform/unique_fd.h"
#include "shell/headless/headless_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr std::uint64_t kSourceSize = std::uint64_t{2} << 30;

fs::path g_bench_root;  // set once the folder is made

// The bench's folder and its 2 GiB source of real data, made once.
struct Subject {
  fs::path root;
  fs::path source;
  std::optional<std::string> error;

  static Subject& get() {
    static Subject s = make();
    return s;
  }

 private:
  static Subject make() {
    Subject s;
    auto root = tovik::bench::make_bench_folder("tovik-staging-bench");
    if (!root) {
      s.error = "make the bench folder";
      return s;
    }
    s.root = *root;
    g_bench_root = s.root;
    s.source = s.root / "large photo.png";
    platform::UniqueFd fd(::open(s.source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; fd && written < kSourceSize;) {
      for (auto& word : chunk) {  // xorshift: data no file system can compress or share
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        word = x;
      }
      const auto bytes = chunk.size() * sizeof(std::uint64_t);
      if (::write(fd.get(), chunk.data(), bytes) != static_cast<ssize_t>(bytes)) {
        s.error = "write the source file";
        return s;
      }
      written += bytes;
    }
    if (!fd) s.error = "create the source file";
    ::setenv("XDG_CONFIG_HOME", (s.root / "config").c_str(), 1);
    return s;
  }
};

void remove_bench_folder() {
  std::error_code ec;
  if (!g_bench_root.empty()) fs::remove_all(g_bench_root, ec);
}

// stage_file_path as the page calls it: dispatched, copied on the blocking pool, answered.
void BM_StageFilePath2GiB(benchmark::State& state) {
  const Subject& subject = Subject::get();
  if (subject.error) return state.SkipWithError(subject.error->c_str());
  shell::HeadlessShell shell;
  auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
  shell.managed().manage(runtime);
  std::uint64_t extra = 0;
  bool reset = true;
  for (auto _ : state) {
    bench::PeakMemory peak;
    shell::Invocation inv;
    inv.window = "main";
    inv.command = "stage_file_path";
    inv.args = {{"input", {{"path", subject.source.string()}}}};
    std::promise<Result<nlohmann::ordered_json>> answer;
    app::invoke_handler(shell, std::move(inv),
                        shell::Responder([&](Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); }));
    auto staged = answer.get_future().get();
    extra = std::max(extra, peak.extra());
    reset = reset && peak.reset();
    state.PauseTiming();
    if (!staged) return state.SkipWithError(staged.error().text().c_str());
    if ((*staged)["fileSize"] != kSourceSize || !(*staged)["preview"].is_null())
      return state.SkipWithError("the staged copy is not the source");
    fs::remove((*staged)["stagedPath"].get<std::string>());
    state.ResumeTiming();
  }
  runtime->shutdown();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSourceSize));
  state.counters["extra_memory_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["hwm_reset"] = reset ? 1 : 0;
}
BENCHMARK(BM_StageFilePath2GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The copy through the fixed buffer alone.
void BM_BufferCopy2GiB(benchmark::State& state) {
  const Subject& subject = Subject::get();
  if (subject.error) return state.SkipWithError(subject.error->c_str());
  const fs::path target = subject.root / "buffer-copy";
  std::uint64_t extra = 0;
  bool reset = true;
  for (auto _ : state) {
    bench::PeakMemory peak;
    platform::UniqueFd from(::open(subject.source.c_str(), O_RDONLY | O_CLOEXEC));
    platform::UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto copied = platform::copy_file_contents(from.get(), to.get(), {.kernel_copy = false});
    extra = std::max(extra, peak.extra());
    reset = reset && peak.reset();
    if (!copied || *copied != kSourceSize) return state.SkipWithError("the copy failed");
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSourceSize));
  state.counters["extra_memory_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["hwm_reset"] = reset ? 1 : 0;
}
BENCHMARK(BM_BufferCopy2GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_bench_folder();
  return 0;
}
