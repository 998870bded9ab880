// The thumbnail of a 24-megapixel JPEG (6000 x 4000) as the page asks for it: `read_file_thumbnail_as_data_url`
// dispatched through the shell.
//
//   BM_ThumbnailCold: every run is a new version of the file (a new write time), so the image is decoded, resized
//     and encoded. The counter main_thread_ms is the time the dispatching thread (the window's main thread in the
//     program) spends before it is free again: the decode runs on the blocking pool.
//   BM_ThumbnailCached: the same version again: one metadata read, one existence check, one file read and the
//     base64. Target: under 5 ms. The counter decoded counts entries written during the runs (0: no decode).
//
// The files lie in a fresh folder below $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "bench_folder.h"

#include <chrono>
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
#include "shell/headless/headless_shell.h"
#include "support/image_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

struct Subject {
  fs::path root;
  fs::path image;
  std::optional<std::string> error;

  static Subject& get() {
    static Subject s = make();
    return s;
  }

 private:
  static Subject make() {
    Subject s;
    auto root = tovik::bench::make_bench_folder("tovik-thumbnail-bench");
    if (!root) {
      s.error = "make the bench folder";
      return s;
    }
    s.root = *root;
    s.image = s.root / "photo.jpg";
    // A photo-like picture: smooth gradients with fine noise, so the decoder has real work.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
    std::uint32_t x = 2463534242u;
    for (std::uint32_t row = 0; row < kHeight; ++row) {
      for (std::uint32_t col = 0; col < kWidth; ++col) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::uint8_t* px = &rgb[(static_cast<std::size_t>(row) * kWidth + col) * 3];
        px[0] = static_cast<std::uint8_t>(col * 255 / kWidth + (x & 7));
        px[1] = static_cast<std::uint8_t>(row * 255 / kHeight + ((x >> 3) & 7));
        px[2] = static_cast<std::uint8_t>(((col + row) & 255) ^ ((x >> 6) & 7));
      }
    }
    const std::string jpeg = testing::jpeg_file(kWidth, kHeight, rgb, 90);
    std::ofstream(s.image, std::ios::binary).write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    ::setenv("TOVIK_HOME", (s.root / "home").c_str(), 1);
    return s;
  }
};

std::size_t entries(const Subject& s) {
  std::error_code ec;
  const fs::path dir = s.root / "home" / "cache" / "images" / "market-agent" / "thumbnails";
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// One call as the page makes it; the time the dispatching thread is busy goes to main_thread.
Result<nlohmann::ordered_json> thumbnail(shell::HeadlessShell& shell, const Subject& s,
                                         std::chrono::nanoseconds& main_thread) {
  shell::Invocation inv;
  inv.window = "main";
  inv.command = "read_file_thumbnail_as_data_url";
  inv.args = {{"path", s.image.string()}};
  std::promise<Result<nlohmann::ordered_json>> answer;
  const auto start = std::chrono::steady_clock::now();
  app::invoke_handler(shell, std::move(inv),
                      shell::Responder([&](Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); }));
  main_thread += std::chrono::steady_clock::now() - start;
  return answer.get_future().get();
}

void BM_ThumbnailCold(benchmark::State& state) {
  const Subject& s = Subject::get();
  if (s.error) return state.SkipWithError(s.error->c_str());
  shell::HeadlessShell shell;
  auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
  shell.managed().manage(runtime);
  std::chrono::nanoseconds main_thread{};
  std::int64_t version = 1600000000;
  for (auto _ : state) {
    state.PauseTiming();
    struct timespec times[2] = {{0, UTIME_OMIT}, {++version, 0}};
    ::utimensat(AT_FDCWD, s.image.c_str(), times, 0);
    state.ResumeTiming();
    auto url = thumbnail(shell, s, main_thread);
    if (!url) return state.SkipWithError(url.error().text().c_str());
  }
  runtime->shutdown();
  state.counters["main_thread_ms"] =
      std::chrono::duration<double, std::milli>(main_thread).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ThumbnailCold)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ThumbnailCached(benchmark::State& state) {
  const Subject& s = Subject::get();
  if (s.error) return state.SkipWithError(s.error->c_str());
  shell::HeadlessShell shell;
  auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
  shell.managed().manage(runtime);
  std::chrono::nanoseconds main_thread{};
  if (auto first = thumbnail(shell, s, main_thread); !first) return state.SkipWithError(first.error().text().c_str());
  const std::size_t before = entries(s);
  main_thread = {};
  for (auto _ : state) {
    auto url = thumbnail(shell, s, main_thread);
    if (!url) return state.SkipWithError(url.error().text().c_str());
  }
  runtime->shutdown();
  state.counters["decoded"] = static_cast<double>(entries(s) - before);
  state.counters["main_thread_ms"] =
      std::chrono::duration<double, std::milli>(main_thread).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ThumbnailCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!Subject::get().root.empty()) fs::remove_all(Subject::get().root, ec);
  return 0;
}
