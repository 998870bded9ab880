// Serving from the embedded asset table, which decodes the file again on every request, against one plain Brotli
// call that decodes the same stream into a buffer of the right size; and the table's size against its files'.
//
// Two subjects: the largest file of this build's table, and a generated 6 MB script (the size of a full
// application bundle), stored the way the generator stores it (quality 11, 22-bit window).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "context/asset_table.h"

namespace {

using namespace tovik::context;

struct Subject {
  std::string key;
  std::string stored;
  std::size_t size = 0;
};

const EmbeddedAssets& table() {
  static const EmbeddedAssets assets(embedded_asset_table());
  return assets;
}

const Subject& largest() {
  static const Subject s = [] {
    Subject best;
    for (const auto& [key, stored] : table().list_assets()) {
      const auto bytes = table().lookup_asset(key);
      if (bytes && bytes->size() >= best.size) best = {std::string(key), std::string(stored), bytes->size()};
    }
    return best;
  }();
  return s;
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
    subject = {"/assets/bundle.js", compress(text), text.size()};
    entry = {subject.key, subject.stored};
    table.assets = {std::span(&one, 1), std::span(&entry, 1), 1};
  }
};

const Bundle& bundle() {
  static const Bundle b;
  return b;
}

void serve(benchmark::State& state, const AssetSource& source, const Subject& s) {
  for (auto _ : state) {
    auto served = source.get(s.key);
    if (!served || served->body.size() != s.size) state.SkipWithError("not served");
    benchmark::DoNotOptimize(served);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

void plain(benchmark::State& state, const Subject& s) {
  std::string out(s.size, '\0');
  for (auto _ : state) {
    std::size_t size = out.size();
    const auto r = BrotliDecoderDecompress(s.stored.size(), reinterpret_cast<const std::uint8_t*>(s.stored.data()),
                                           &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != s.size) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

void BM_ServeLargestAsset(benchmark::State& state) { serve(state, table(), largest()); }
void BM_PlainDecodeLargestAsset(benchmark::State& state) { plain(state, largest()); }
void BM_Serve6MBScript(benchmark::State& state) {
  static const EmbeddedAssets assets(bundle().table);
  serve(state, assets, bundle().subject);
}
void BM_PlainDecode6MBScript(benchmark::State& state) { plain(state, bundle().subject); }

BENCHMARK(BM_ServeLargestAsset);
BENCHMARK(BM_PlainDecodeLargestAsset);
BENCHMARK(BM_Serve6MBScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDecode6MBScript)->Unit(benchmark::kMillisecond);

// Prints the runs as usual and keeps each one's time per iteration for the ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.iterations > 0) seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto ratio = [&](const char* serve_name, const char* plain_name, const Subject& s) {
    const auto a = reporter.seconds.find(serve_name), b = reporter.seconds.find(plain_name);
    if (a == reporter.seconds.end() || b == reporter.seconds.end() || b->second <= 0) return;
    std::printf("%s (%zu bytes, stored as %zu): serving / plain decoding = %.2f\n", s.key.c_str(), s.size,
                s.stored.size(), a->second / b->second);
  };
  ratio("BM_ServeLargestAsset", "BM_PlainDecodeLargestAsset", largest());
  ratio("BM_Serve6MBScript", "BM_PlainDecode6MBScript", bundle().subject);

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
