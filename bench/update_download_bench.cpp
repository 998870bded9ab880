// Downloading a 256 MB update installer from a loopback host (tests/fixtures/update_server.py), with its signature
// fetched and checked, against `curl -s -o` fetching the same file from the same host (the floor). Reported:
// ours_s, floor_s and ratio (the best of the iterations each, alternated); floor_verified_s and ratio_verified with
// `minisign -V` of the fetched file added to the floor, as our download checks the signature too; extra_memory_MiB (the peak resident size
// during our download less the size before; goal: under 32 MiB) and events (the "update:download-progress" events
// of one download, one per chunk).
//
// The files lie in a fresh folder below $TMPDIR (else /tmp); it needs 600 MB free while the benchmark runs.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include "bench_folder.h"
#include "bench_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "platform/process.h"
#include "shell/headless/headless_shell.h"
#include "update/commands.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr std::uint64_t kSize = std::uint64_t{256} << 20;

// The folder, the signed 256 MB file and the host serving it, made once.
struct Subject {
  fs::path root;
  std::string url;
  std::string pubkey;
  std::optional<platform::Child> host;
  std::optional<std::string> error;

  static Subject& get() {
    static Subject s;
    static const bool made = (s.make(), true);
    (void)made;
    return s;
  }

  void make() {
    Subject& s = *this;
    auto root = tovik::bench::make_bench_folder("tovik-bench-update");
    if (!root) return fail("no bench folder");
    s.root = *root;
    fs::create_directories(s.root / "served");
    if (!bench::write_random_file(s.root / "served" / "Tovik-setup.bin", kSize))
      return fail("the source could not be written");
    const fs::path keys = TOVIK_FIXTURES_DIR "/update";
    if (auto e = bench::run_quietly({"/usr/bin/minisign", "-S", "-s", (keys / "test_key.sec").string(), "-m",
                                     (s.root / "served" / "Tovik-setup.bin").string()}))
      return fail(*e);
    std::ifstream pub(keys / "test_key.pub", std::ios::binary);
    s.pubkey = core::base64_encode(std::string(std::istreambuf_iterator<char>(pub), {}));

    platform::Command cmd("/usr/bin/python3");
    cmd.arg(TOVIK_FIXTURES_DIR "/update_server.py").arg((s.root / "served").string());
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    auto host = platform::spawn(std::move(cmd));
    if (!host) return fail(host.error().text());
    auto out = host->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    auto hello = nlohmann::json::parse(line, nullptr, false);
    if (!hello.is_object() || !hello.contains("port")) return fail("the host gave no port");
    s.url = "http://127.0.0.1:" + std::to_string(hello["port"].get<int>()) + "/Tovik-setup.bin";
    s.host.emplace(std::move(*host));
  }

  void fail(std::string e) { error = std::move(e); }

  ~Subject() {
    host.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

void BM_UpdateDownload256MB(benchmark::State& state) {
  auto& subject = Subject::get();
  if (subject.error) return state.SkipWithError(subject.error->c_str());
  update::UpdateSettings settings;
  settings.download_dir = subject.root / "ours";
  double best_ours = 1e9;
  double best_floor = 1e9;
  double best_floor_verified = 1e9;
  std::uint64_t extra = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    bench::CountingShell shell;
    update::VerifiedInstaller verified;
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = bench::status_bytes("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    auto got = update::download_update_file(shell, subject.url, settings, verified, subject.pubkey);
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
    if (auto e = bench::run_quietly({"/usr/bin/minisign", "-V", "-q", "-p", TOVIK_FIXTURES_DIR "/update/test_key.pub",
                                     "-m", (subject.root / "floor.bin").string(), "-x",
                                     (subject.root / "served" / "Tovik-setup.bin.minisig").string()}))
      return state.SkipWithError(e->c_str());
    auto f2 = std::chrono::steady_clock::now();
    best_floor_verified = std::min(best_floor_verified, std::chrono::duration<double>(f2 - f0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["ours_s"] = best_ours;
  state.counters["floor_s"] = best_floor;
  state.counters["ratio"] = best_ours / best_floor;
  state.counters["floor_verified_s"] = best_floor_verified;
  state.counters["ratio_verified"] = best_ours / best_floor_verified;
  state.counters["extra_memory_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_UpdateDownload256MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
