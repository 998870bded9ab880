// The media cache of dragging media out (desktop/media_cache.h). Needs the sales agent's address
// 127.0.0.2:39100 free while it runs.
//
// BM_MediaCacheDownload512MiB: a 512 MiB item (exactly the limit) from the media server fixture
// (tests/fixtures/media_server.py, serving the file in 64 KiB pieces with its length) into a fresh run folder,
// against `curl -s -o` fetching the same address (the floor). Reported: ours_s, floor_s and ratio (the best of the
// iterations each, alternated), ours_MBps and floor_MBps; extra_memory_MiB (the peak resident size during our
// download less the size before: the body streams to disk, so it stays small).
//
// BM_MediaCacheHit: the same item asked for again in the same run: answered from disk without a request
// (`requests` counts the server's requests for it meanwhile: 0).
//
// The files lie in a fresh folder below $TMPDIR (else /tmp); it needs 1.6 GB free while the benchmark runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_folder.h"
#include "bench_support.h"
#include "desktop/media_cache.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr std::uint64_t kSize = desktop::kMaxMediaBytes;
constexpr const char* kUrl = "http://127.0.0.2:39100/api/messages/42/media";

// The folder, the 512 MiB file and the server serving it, made once.
struct Subject {
  fs::path root;
  std::optional<platform::Child> server;
  platform::UniqueFd control;
  platform::UniqueFd answers;
  std::optional<std::string> error;

  static Subject& get() {
    static Subject s;
    static const bool made = (s.make(), true);
    (void)made;
    return s;
  }

  std::string ask(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    if (::write(control.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return bench::read_line(answers.get());
  }

  std::uint64_t hits() {
    auto a = nlohmann::json::parse(ask({{"op", "hits"}, {"path", "/api/messages/42/media"}}), nullptr, false);
    return a.is_object() && a.contains("hits") ? a["hits"].get<std::uint64_t>() : 0;
  }

  void make() {
    auto folder = tovik::bench::make_bench_folder("tovik-bench-media");
    if (!folder) return fail("no bench folder");
    root = *folder;
    const fs::path media = root / "media.bin";
    if (!bench::write_random_file(media, kSize)) return fail("the media file could not be written");
    platform::Command cmd("/usr/bin/python3");
    cmd.arg(TOVIK_FIXTURES_DIR "/media_server.py");
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    auto child = platform::spawn(std::move(cmd));
    if (!child) return fail(child.error().text());
    control = child->take_stdin();
    answers = child->take_stdout();
    auto hello = nlohmann::json::parse(bench::read_line(answers.get()), nullptr, false);
    if (!hello.is_object() || !hello.contains("port")) return fail("the media server gave no port (39100 taken?)");
    server.emplace(std::move(*child));
    if (ask({{"op", "route"}, {"path", "/api/messages/42/media"}, {"file", media.string()}}).empty())
      return fail("the route could not be set");
  }

  void fail(std::string e) { error = std::move(e); }

  ~Subject() {
    control = platform::UniqueFd();
    server.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

void BM_MediaCacheDownload512MiB(benchmark::State& state) {
  auto& subject = Subject::get();
  if (subject.error) return state.SkipWithError(subject.error->c_str());
  double best_ours = 1e9;
  double best_floor = 1e9;
  std::uint64_t extra = 0;
  int run_number = 0;
  for (auto _ : state) {
    // A new run folder each time: a miss.
    desktop::MediaCache cache(subject.root / "media-drag", "run-" + std::to_string(++run_number));
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = bench::status_bytes("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    auto got = cache.download(kUrl, "media.bin", "application/octet-stream", kSize);
    auto t1 = std::chrono::steady_clock::now();
    if (!got) return state.SkipWithError(got.error().text().c_str());
    if (fs::file_size(*got) != kSize) return state.SkipWithError("the download is not whole");
    extra = std::max(extra, bench::status_bytes("VmHWM") - std::min(before, bench::status_bytes("VmHWM")));
    best_ours = std::min(best_ours, std::chrono::duration<double>(t1 - t0).count());
    std::error_code ec;
    fs::remove_all(cache.run_folder(), ec);

    auto f0 = std::chrono::steady_clock::now();
    if (auto e = bench::run_quietly({"/usr/bin/curl", "-s", "-o", (subject.root / "floor.bin").string(), kUrl}))
      return state.SkipWithError(e->c_str());
    auto f1 = std::chrono::steady_clock::now();
    best_floor = std::min(best_floor, std::chrono::duration<double>(f1 - f0).count());
    fs::remove(subject.root / "floor.bin", ec);
  }
  const double mb = static_cast<double>(kSize) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["ours_s"] = best_ours;
  state.counters["floor_s"] = best_floor;
  state.counters["ratio"] = best_ours / best_floor;
  state.counters["ours_MBps"] = mb / best_ours;
  state.counters["floor_MBps"] = mb / best_floor;
  state.counters["extra_memory_MiB"] = static_cast<double>(extra) / (1 << 20);
}
BENCHMARK(BM_MediaCacheDownload512MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MediaCacheHit(benchmark::State& state) {
  auto& subject = Subject::get();
  if (subject.error) return state.SkipWithError(subject.error->c_str());
  desktop::MediaCache cache(subject.root / "media-drag", "hits");
  auto first = cache.download(kUrl, "media.bin", "application/octet-stream", kSize);
  if (!first) return state.SkipWithError(first.error().text().c_str());
  const std::uint64_t hits_before = subject.hits();
  for (auto _ : state) {
    auto got = cache.download(kUrl, "media.bin", "application/octet-stream", kSize);
    if (!got || *got != *first) return state.SkipWithError("the hit answered something else");
    benchmark::DoNotOptimize(got);
  }
  state.counters["requests"] = static_cast<double>(subject.hits() - hits_before);
  std::error_code ec;
  fs::remove_all(cache.run_folder(), ec);
}
BENCHMARK(BM_MediaCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
