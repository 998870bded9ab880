// Downloading a 200 MB agent package from the stand-in backend on a loopback port (tests/fixtures/mock_backend.py
// serving the file in 64 KiB pieces, with its length) through the release apply's download, against `curl -s -o`
// fetching the same file from the same server (the floor). Reported: ours_s, floor_s and ratio (the best of the
// iterations each, alternated), ours_MBps and floor_MBps; extra_memory_MiB (the peak resident size during our
// download less the size before; goal: under 16 MiB) and events (the "agent:apply-progress" events of one
// download, one per chunk).
//
// The files lie in a fresh folder below $TMPDIR (else /tmp); it needs 600 MB free while the benchmark runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "agent_host/release_apply.h"
#include "bench_folder.h"
#include "bench_support.h"
#include "platform/process.h"
#include "shell/headless/headless_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr std::uint64_t kSize = std::uint64_t{200} << 20;

// The folder, the 200 MB file and the server serving it, made once.
struct Subject {
  fs::path root;
  std::string url;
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

  void make() {
    auto folder = tovik::bench::make_bench_folder("tovik-bench-apply");
    if (!folder) return fail("no bench folder");
    root = *folder;
    const fs::path package = root / "demo.zip";
    if (!bench::write_random_file(package, kSize)) return fail("the package could not be written");
    platform::Command cmd("/usr/bin/python3");
    cmd.arg(TOVIK_FIXTURES_DIR "/mock_backend.py");
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    auto child = platform::spawn(std::move(cmd));
    if (!child) return fail(child.error().text());
    control = child->take_stdin();
    answers = child->take_stdout();
    auto hello = nlohmann::json::parse(bench::read_line(answers.get()), nullptr, false);
    if (!hello.is_object() || !hello.contains("port")) return fail("the server gave no port");
    const nlohmann::json route = {
        {"op", "route"}, {"method", "GET"}, {"path", "/demo.zip"}, {"answers", {{{"file", package.string()}}}}};
    const std::string line = route.dump() + "\n";
    if (::write(control.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return fail("the route could not be set");
    (void)bench::read_line(answers.get());
    url = "http://127.0.0.1:" + std::to_string(hello["port"].get<int>()) + "/demo.zip";
    server.emplace(std::move(*child));
  }

  void fail(std::string e) { error = std::move(e); }

  ~Subject() {
    control = platform::UniqueFd();
    server.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

void BM_AgentPackageDownload200MB(benchmark::State& state) {
  auto& subject = Subject::get();
  if (subject.error) return state.SkipWithError(subject.error->c_str());
  agent_host::ApplySettings settings;
  settings.download_dir = subject.root / "ours";
  component::Artifact artifact;
  artifact.url = subject.url;
  double best_ours = 1e9;
  double best_floor = 1e9;
  std::uint64_t extra = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    bench::CountingShell shell;
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = bench::status_bytes("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    auto got = agent_host::download_agent_package(shell, "demo", artifact, settings);
    auto t1 = std::chrono::steady_clock::now();
    if (!got) return state.SkipWithError(got.error().text().c_str());
    if (fs::file_size(*got) != kSize) return state.SkipWithError("the download is not whole");
    extra = std::max(extra, bench::status_bytes("VmHWM") - std::min(before, bench::status_bytes("VmHWM")));
    events = shell.events.load();
    best_ours = std::min(best_ours, std::chrono::duration<double>(t1 - t0).count());

    auto f0 = std::chrono::steady_clock::now();
    if (auto e = bench::run_quietly({"/usr/bin/curl", "-s", "-o", (subject.root / "floor.bin").string(), subject.url}))
      return state.SkipWithError(e->c_str());
    auto f1 = std::chrono::steady_clock::now();
    best_floor = std::min(best_floor, std::chrono::duration<double>(f1 - f0).count());
  }
  const double mb = static_cast<double>(kSize) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["ours_s"] = best_ours;
  state.counters["floor_s"] = best_floor;
  state.counters["ratio"] = best_ours / best_floor;
  state.counters["ours_MBps"] = mb / best_ours;
  state.counters["floor_MBps"] = mb / best_floor;
  state.counters["extra_memory_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_AgentPackageDownload200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
