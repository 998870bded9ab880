// YAML: reading a document whose root is one mapping of many keys, and writing it back. The reader's cost per key
// should not grow with the mapping: the counter "time_per_key" is the time of one key (in seconds), and BM_YamlMappingGrowth runs
// both sizes in one round and reports "ratio_100k_to_10k" (10 when reading is linear, 100 when it is quadratic).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/yaml_document.h"
#include "core/yaml_reader.h"

namespace {

using namespace tovik;

// "key_0: 0\nkey_1: 1\n..." with every fourth value a nested one-key mapping, as configuration sections are.
std::string mapping_text(std::int64_t keys) {
  std::string text;
  text.reserve(static_cast<std::size_t>(keys) * 24);
  for (std::int64_t i = 0; i < keys; ++i) {
    text += "key_" + std::to_string(i) + ":";
    if (i % 4 == 0) text += "\n  nested: value_" + std::to_string(i) + "\n";
    else text += " " + std::to_string(i) + "\n";
  }
  return text;
}

yaml::Value parse_or_abort(const std::string& text) {
  auto parsed = yaml::parse(text);
  if (!parsed) std::abort();
  return std::move(*parsed);
}

void BM_YamlReadMapping(benchmark::State& state) {
  const std::int64_t keys = state.range(0);
  const std::string text = mapping_text(keys);
  for (auto _ : state) {
    auto value = parse_or_abort(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * keys);
  state.counters["time_per_key"] = benchmark::Counter(static_cast<double>(state.iterations() * keys),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_YamlReadMapping)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_YamlWriteMapping(benchmark::State& state) {
  const std::int64_t keys = state.range(0);
  const yaml::Value doc = parse_or_abort(mapping_text(keys));
  for (auto _ : state) {
    auto text = yaml::emit(doc);
    if (!text) std::abort();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * keys);
}
BENCHMARK(BM_YamlWriteMapping)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Both sizes in one round: the ratio of their reading times, measured side by side.
void BM_YamlMappingGrowth(benchmark::State& state) {
  const std::string small = mapping_text(10'000);
  const std::string large = mapping_text(100'000);
  double small_seconds = 0;
  double large_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = parse_or_abort(small);
    auto t1 = std::chrono::steady_clock::now();
    auto b = parse_or_abort(large);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    small_seconds += std::chrono::duration<double>(t1 - t0).count();
    large_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio_100k_to_10k"] = large_seconds / small_seconds;
}
BENCHMARK(BM_YamlMappingGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
