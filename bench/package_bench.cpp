// Agent packages: the SHA-512 check of a 200 MB package against `sha512sum` (goal: at least 0.9 of its throughput,
// that is a time ratio of at most 1.11, with flat memory), and unpacking a venv-like package of 20,000 files and
// 200 MB against `bsdtar -xf` (goal: a time ratio of at most 1.25).
//
// Each iteration runs ours and the floor one after the other on the same file; the counters are the mean times
// and their ratio (ours over the floor's). `extra_mib` is the growth of the peak resident size over the SHA-512
// checks (the buffer is 64 KiB). The files lie in a fresh folder below $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>
#include "bench_folder.h"
#include "bench_support.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "component/extract.h"
#include "component/verify.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;
using Clock = std::chrono::steady_clock;

// Runs argv with standard output to /dev/null; its exit status.
int run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Files {
  fs::path root;
  fs::path blob;  // 200 MB of random bytes
  std::string blob_sha512;
  fs::path package;  // the venv-like package

  static Files& get() {
    static Files f = make();
    return f;
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

 private:
  static Files make() {
    Files f;
    auto root = tovik::bench::make_bench_folder("tovik-package-bench");
    if (!root) std::abort();
    f.root = *root;
    f.blob = f.root / "blob.bin";
    {
      std::ofstream out(f.blob, std::ios::binary);
      std::vector<std::uint64_t> chunk((1 << 20) / 8);
      std::uint64_t x = 0x9E3779B97F4A7C15ull;
      for (int mb = 0; mb < 200; ++mb) {
        for (auto& w : chunk) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          w = x;
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
      }
    }
    const fs::path sum = f.root / "sum.txt";
    if (std::system(("sha512sum " + f.blob.string() + " > " + sum.string()).c_str()) != 0) {
      std::fprintf(stderr, "sha512sum of %s failed\n", f.blob.c_str());
      std::exit(1);
    }
    std::ifstream(sum) >> f.blob_sha512;
    f.package = f.root / "venv-like.zip";
    run({"python3", TOVIK_PACKAGE_FIXTURES, "--venv-like", "20000", "200000000", f.package.string()});
    return f;
  }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_Sha512(benchmark::State& state) {
  auto& f = Files::get();
  double ours = 0, floor = 0;
  const std::uint64_t hwm_before = bench::status_bytes("VmHWM");
  for (auto _ : state) {
    auto t = Clock::now();
    if (!component::verify_sha512(f.blob, f.blob_sha512)) state.SkipWithError("verify failed");
    ours += seconds_since(t);
    t = Clock::now();
    if (run({"sha512sum", f.blob.string()}) != 0) state.SkipWithError("sha512sum failed");
    floor += seconds_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["floor_ms"] = floor / n * 1000;
  state.counters["ratio"] = ours / floor;
  state.counters["throughput_vs_floor"] = floor / ours;
  state.counters["extra_mib"] = static_cast<double>(bench::status_bytes("VmHWM") - hwm_before) / (1 << 20);
}
BENCHMARK(BM_Sha512)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Unpack(benchmark::State& state) {
  auto& f = Files::get();
  const fs::path runtime = f.root / "runtime";
  fs::create_directories(runtime / "bin");
  double ours = 0, floor = 0;
  for (auto _ : state) {
    const fs::path a = f.root / "ours", b = f.root / "floor";
    fs::remove_all(a);
    fs::remove_all(b);
    fs::create_directories(b);
    auto t = Clock::now();
    if (!component::extract_agent_package(f.package, a, "1.2.0", runtime)) state.SkipWithError("extract failed");
    ours += seconds_since(t);
    t = Clock::now();
    if (run({"bsdtar", "-xf", f.package.string(), "-C", b.string()}) != 0) state.SkipWithError("bsdtar failed");
    floor += seconds_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["floor_ms"] = floor / n * 1000;
  state.counters["ratio"] = ours / floor;
}
BENCHMARK(BM_Unpack)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
