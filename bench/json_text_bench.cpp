// The compact JSON writer (core/json_text.h) on an update of 1,000,000 one-digit numbers: the most memory it held
// while writing (the bytes allocated and not yet freed, counted by this program's own operator new, less those held
// before) over the text it wrote, against the library's own compact dump of the same value, which grows its string as
// it writes. Counters: "peak_over_text" (ours; the goal is at most 1.2), "floor_peak_over_text" (the dump's),
// "ours_ms", "floor_ms" and "ratio" (time, ours over the dump's).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_in(void* p) {
  if (!p) return;
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void count_out(void* p) {
  if (p) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  count_in(p);
  return p;
}

void release(void* p) {
  count_out(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

// A session update whose tool output is a million one-digit numbers, as the chat client hands it on.
nlohmann::ordered_json million_numbers() {
  std::vector<int> digits(1'000'000);
  for (std::size_t i = 0; i < digits.size(); ++i) digits[i] = static_cast<int>(i % 10);
  return {{"sessionId", "s-1"},
          {"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t-1"}, {"rawOutput", digits}}}};
}

struct Written {
  std::size_t peak = 0;  // the most held while writing, past what was held before
  std::size_t size = 0;  // the text's length
  double seconds = 0;
};

template <typename Write>
Written write_once(Write write) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  const auto t0 = std::chrono::steady_clock::now();
  std::string text = write();
  const auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(text.data());
  return {g_peak.load() - before, text.size(), std::chrono::duration<double>(t1 - t0).count()};
}

template <typename J>
void run(benchmark::State& state, const J& value) {
  double ours_s = 0;
  double floor_s = 0;
  double ours_peak = 0;
  double floor_peak = 0;
  bool floor_first = false;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    Written floor;
    if (floor_first) floor = write_once([&] { return value.dump(); });
    const Written ours = write_once([&] { return tovik::json::compact_text(value); });
    if (!floor_first) floor = write_once([&] { return value.dump(); });
    floor_first = !floor_first;
    state.SetIterationTime(ours.seconds);
    ours_s += ours.seconds;
    floor_s += floor.seconds;
    ours_peak = std::max(ours_peak, static_cast<double>(ours.peak) / static_cast<double>(ours.size));
    floor_peak = std::max(floor_peak, static_cast<double>(floor.peak) / static_cast<double>(floor.size));
    bytes += static_cast<std::int64_t>(ours.size);
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["peak_over_text"] = ours_peak;
  state.counters["floor_peak_over_text"] = floor_peak;
  state.counters["ours_ms"] = ours_s * 1000 / n;
  state.counters["floor_ms"] = floor_s * 1000 / n;
  state.counters["ratio"] = floor_s > 0 ? ours_s / floor_s : 0;
}

// The ordered kind (json::dump_compact, the events' payloads).
void BM_MillionNumbersOrdered(benchmark::State& state) { run(state, million_numbers()); }
BENCHMARK(BM_MillionNumbersOrdered)->UseManualTime()->Unit(benchmark::kMillisecond);

// The sorted kind (the chat client's raw JSON of an update).
void BM_MillionNumbersSorted(benchmark::State& state) { run(state, nlohmann::json(million_numbers())); }
BENCHMARK(BM_MillionNumbersSorted)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
