// Serving from the embedded asset table against its floor, a plain Brotli call that decodes the same stream into a
// fresh buffer of the file's size (allocated without zero-fill), for every file of this build's table and for a
// generated 6 MB script (the size of a full application bundle, stored the way the generator stores it: quality 11,
// 22-bit window).
//
// Each benchmark times both in the same run, one after the other in every iteration, and reports the serving time
// ("ours_us"), the floor's ("floor_us") and their ratio ("ratio"). The last line gives the largest ratio.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "context/asset_table.h"

namespace {

using namespace tovik::context;
using Clock = std::chrono::steady_clock;

struct Subject {
  std::string key;
  std::string_view stored;
  std::size_t size = 0;
};

const EmbeddedAssets& table() {
  static const EmbeddedAssets assets(embedded_asset_table());
  return assets;
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A script of about 6 MB: repetitive in the way bundled code is, with enough variety not to collapse.
struct Bundle {
  std::string stored;
  Subject subject;
  AssetEntry entry;
  Displacement one{0, 0};
  EmbeddedAssetTable table;

  Bundle() {
    std::mt19937 rng(7);
    const char* words[] = {"function",  "return", "const",  "props",   "state",   "useEffect", "children",
                           "className", "await",  "invoke", "payload", "session", "=>",        "{",
                           "}",         "(",      ")",      ";",       "null"};
    std::string text;
    while (text.size() < 6'000'000) {
      text += "export const c" + std::to_string(rng() % 50000) + " = (";
      for (int i = 0; i < 12; ++i) {
        text += words[rng() % std::size(words)];
        text += ' ';
      }
      text += std::to_string(rng() % 1000) + ");\n";
    }
    stored = compress(text);
    subject = {"/assets/bundle.js", stored, text.size()};
    entry = {subject.key, subject.stored, text.size()};
    table.assets = {std::span(&one, 1), std::span(&entry, 1), 1};
  }
};

const Bundle& bundle() {
  static const Bundle b;
  return b;
}

// The floor: one plain Brotli call into a fresh buffer of the file's size.
bool plain_decode(const Subject& s) {
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(s.size, 1));
  std::size_t size = s.size;
  const auto r = BrotliDecoderDecompress(s.stored.size(), reinterpret_cast<const std::uint8_t*>(s.stored.data()), &size,
                                         out.get());
  benchmark::DoNotOptimize(out.get());
  benchmark::ClobberMemory();
  return r == BROTLI_DECODER_RESULT_SUCCESS && size == s.size;
}

std::map<std::string, double>& ratios() {
  static std::map<std::string, double> r;
  return r;
}

void serve_against_floor(benchmark::State& state, const AssetSource& source, const Subject& s) {
  Clock::duration ours{}, floor{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto served = source.get(s.key);
    const auto t1 = Clock::now();
    if (!served || served->body.size() != s.size) state.SkipWithError("not served");
    benchmark::DoNotOptimize(served);
    served.reset();
    const auto t2 = Clock::now();
    if (!plain_decode(s)) state.SkipWithError("not decoded");
    const auto t3 = Clock::now();
    ours += t1 - t0;
    floor += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_us = std::chrono::duration<double, std::micro>(ours).count() / n;
  const double floor_us = std::chrono::duration<double, std::micro>(floor).count() / n;
  state.counters["ours_us"] = ours_us;
  state.counters["floor_us"] = floor_us;
  state.counters["ratio"] = floor_us > 0 ? ours_us / floor_us : 0;
  state.counters["bytes"] = static_cast<double>(s.size);
  if (floor_us > 0) ratios()[s.key] = ours_us / floor_us;
}

std::vector<Subject> table_subjects() {
  std::vector<Subject> out;
  for (const auto& [key, stored] : table().list_assets()) {
    const auto bytes = table().lookup_asset(key);
    out.push_back({std::string(key), stored, bytes ? bytes->size() : 0});
  }
  std::sort(out.begin(), out.end(), [](const Subject& a, const Subject& b) { return a.size > b.size; });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto& s : table_subjects()) {
    benchmark::RegisterBenchmark(("BM_ServeAsset" + s.key).c_str(),
                                 [s](benchmark::State& state) { serve_against_floor(state, table(), s); });
  }
  benchmark::RegisterBenchmark("BM_ServeAsset/6MB-script", [](benchmark::State& state) {
    static const EmbeddedAssets assets(bundle().table);
    serve_against_floor(state, assets, bundle().subject);
  });
  benchmark::RunSpecifiedBenchmarks();

  double worst = 0;
  std::string worst_key;
  for (const auto& [key, r] : ratios()) {
    if (r > worst) {
      worst = r;
      worst_key = key;
    }
  }
  if (!worst_key.empty())
    std::printf("assets: largest serving / plain decoding ratio %.3f (%s)\n", worst, worst_key.c_str());

  std::size_t stored = 0, files = 0;
  for (const auto& [key, bytes] : table().list_assets()) {
    stored += bytes.size();
    files += table().lookup_asset(key).value_or(std::string()).size();
  }
  std::printf("table: %zu files, %zu bytes stored for %zu bytes of files (%.1f%%)\n", table().list_assets().size(),
              stored, files, files ? 100.0 * static_cast<double>(stored) / static_cast<double>(files) : 0.0);
  benchmark::Shutdown();
  return 0;
}
