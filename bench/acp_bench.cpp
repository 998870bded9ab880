// The chat client under a notification flood from the fake adapter: notifications per second from the adapter's
// output to emitted page events, and the answer latency of a request queued behind a burst of 10,000 of them.
// The output reader alone on a pipe: one 10 MB line (valid JSON or not) and a burst of 10,000 session updates,
// each beside nlohmann's parse of the same bytes ("vs_nlohmann" is the reader's time over the parse's; the
// reader's line parser alone on one thread is "parse_vs_nlohmann").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "acp/client.h"
#include "acp/json_rpc.h"
#include "acp/output_reader.h"
#include "acp/session_updates.h"
#include "core/log.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr int kBurst = 10000;

// Counts the events instead of keeping them.
class CountingShell : public shell::HeadlessShell {
 public:
  void emit(std::string_view, nlohmann::ordered_json) override {
    if (++count_ == target_) {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    }
  }
  void expect(int n) {
    count_ = 0;
    target_ = n;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_.load() >= target_; });
  }

 private:
  std::atomic<int> count_{0};
  int target_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
};

fs::path make_core() {
  const fs::path dir = fs::temp_directory_path() / ("tovik-acp-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy(fs::path(TOVIK_FAKE_ACP_CORE) / "acp_adapter", dir / "acp_adapter", fs::copy_options::recursive);
  // Every request is answered only after a burst of notifications.
  std::ofstream(dir / "scenario.json") << R"({"steps": [], "then": "burst", "burst": )" << kBurst << "}";
  return dir;
}

template <typename T>
T wait_on(rt::Runtime& runtime, rt::Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(
      runtime.executor(),
      [](rt::Task<T> t, std::promise<T>& p) -> rt::Task<void> { p.set_value(co_await std::move(t)); }(std::move(task),
                                                                                                      promise),
      boost::asio::detached);
  return future.get();
}

// One adapter for the whole run; each iteration sends one request, which the adapter answers after its burst.
void BM_AnswerBehindNotificationBurst(benchmark::State& state) {
  rt::Runtime runtime(rt::RuntimeOptions{4, 2});
  const fs::path core = make_core();
  auto location = children::find_python(core);
  if (!location) {
    state.SkipWithError("no python");
    return;
  }
  auto spawned = wait_on(runtime, acp::spawn_acp_adapter(*location));
  if (!spawned) {
    state.SkipWithError("spawn failed");
    return;
  }
  CountingShell shell;
  auto app_state = std::make_shared<state::AppState>("/p", core, "/s", "/s/db", "key", std::nullopt);
  auto client = spawned->client;
  rt::spawn(runtime.executor(), acp::acp_event_pump(shell, std::move(spawned->events), app_state, client,
                                                    std::make_shared<std::atomic<bool>>(false)));
  double answer_seconds = 0;
  double events_seconds = 0;
  for (auto _ : state) {
    shell.expect(kBurst);
    const auto start = std::chrono::steady_clock::now();
    auto answer = wait_on(runtime, acp::send_request_value(client, "session/prompt", nlohmann::ordered_json::object()));
    const auto answered = std::chrono::steady_clock::now();
    shell.wait();
    const auto emitted = std::chrono::steady_clock::now();
    if (!answer) state.SkipWithError("request failed");
    answer_seconds += std::chrono::duration<double>(answered - start).count();
    events_seconds += std::chrono::duration<double>(emitted - start).count();
    state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
  }
  state.counters["answer_latency_ms"] = benchmark::Counter(answer_seconds * 1000 / state.iterations());
  state.counters["notifications_per_s"] = benchmark::Counter(kBurst * state.iterations() / events_seconds);
  client.reset();
  fs::remove_all(core);
}
BENCHMARK(BM_AnswerBehindNotificationBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr std::size_t kBigLine = 10 * 1024 * 1024;

// One session update line of about `bytes` bytes (its text fills the rest); `valid` false leaves out the closing
// brace, so a parser reads the whole line before it finds the fault.
std::string update_line(std::size_t bytes, bool valid) {
  const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{)"
                           R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  const std::string tail = valid ? R"("}}}})" : R"("}}})";
  std::string line = head;
  const std::size_t fill = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 1;
  line.reserve(bytes + 1);
  for (std::size_t i = 0; i < fill; ++i) line.push_back(static_cast<char>('a' + i % 26));
  line += tail;
  return line;
}

// Writes `bytes` into a pipe from another thread while the output reader reads it; answers the notifications that
// reached the event channel.
std::size_t read_through_reader(rt::Runtime& runtime, const std::string& bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  platform::UniqueFd read_end(fds[0]);
  platform::UniqueFd write_end(fds[1]);
  std::thread writer([&bytes, fd = std::move(write_end)] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const auto n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  });
  auto [tx, rx] = rt::mpsc::unbounded<acp::AcpEvent>();
  rt::spawn(runtime.executor(),
            acp::acp_stdout_reader(std::move(read_end), std::make_shared<acp::PendingRequests>(), std::move(tx)));
  const std::size_t notifications = wait_on(runtime, [](auto events) -> rt::Task<std::size_t> {
    std::size_t n = 0;
    for (auto batch = co_await events.recv_all(); !batch.empty(); batch = co_await events.recv_all())
      for (const auto& event : batch)
        if (std::holds_alternative<acp::acp_event::Notification>(event)) ++n;
    co_return n;
  }(std::move(rx)));
  writer.join();
  return notifications;
}

// As in the application, the reader's warnings go to a log file (in a folder of the run's, removed at exit).
void log_to_file() {
  static const bool installed = [] {
    static const fs::path dir = fs::temp_directory_path() / ("tovik-acp-bench-log-" + std::to_string(::getpid()));
    log::LoggerOptions options;
    options.file_dir = dir;
    options.stderr_fd = -1;
    auto logger = log::Logger::create(std::move(options));
    if (!logger || !log::install_default(std::move(*logger))) return false;
    std::atexit([] {
      log::flush();
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    return true;
  }();
  (void)installed;
}

// Calls parse on each line of text; answers how many lines it accepted.
template <typename Parse>
std::size_t each_line(const std::string& text, Parse parse) {
  std::size_t accepted = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (parse(std::string_view(text).substr(at, nl - at))) ++accepted;
    at = nl + 1;
  }
  return accepted;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration reads `text` through the reader (the timed part, with the log written), then parses each of its
// lines with nlohmann, and with the reader's own line parser on this thread. "vs_nlohmann" is the reader's time
// over nlohmann's; "parse_vs_nlohmann" the line parser's alone, without the pipe and the hand-off to the pump.
void measure_reader(benchmark::State& state, const std::string& text, std::size_t expected) {
  log_to_file();
  rt::Runtime runtime(rt::RuntimeOptions{4, 2});
  double reader_seconds = 0;
  double nlohmann_seconds = 0;
  double line_parser_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const std::size_t got = read_through_reader(runtime, text);
    log::flush();
    const double read = seconds_since(start);
    if (got != expected) state.SkipWithError("notifications lost");

    start = std::chrono::steady_clock::now();
    const std::size_t parsed = each_line(text, [](std::string_view line) {
      auto value = nlohmann::json::parse(line, nullptr, false);
      benchmark::DoNotOptimize(value);
      return !value.is_discarded();
    });
    nlohmann_seconds += seconds_since(start);
    if (parsed != expected) state.SkipWithError("unexpected parse result");

    start = std::chrono::steady_clock::now();
    const std::size_t read_lines = each_line(text, [](std::string_view line) {
      auto message = acp::read_incoming_message(line);
      benchmark::DoNotOptimize(message);
      return message.has_value();
    });
    line_parser_seconds += seconds_since(start);
    if (read_lines != expected) state.SkipWithError("unexpected line parser result");

    reader_seconds += read;
    state.SetIterationTime(read);
  }
  state.counters["nlohmann_ms"] = benchmark::Counter(nlohmann_seconds * 1000 / state.iterations());
  state.counters["vs_nlohmann"] = benchmark::Counter(reader_seconds / nlohmann_seconds);
  state.counters["parse_vs_nlohmann"] = benchmark::Counter(line_parser_seconds / nlohmann_seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

// Arg 1: a valid notification; 0: the same bytes without the closing brace (a bad line, logged shortened).
void BM_ReaderTenMegabyteLine(benchmark::State& state) {
  const bool valid = state.range(0) != 0;
  const std::string text = update_line(kBigLine, valid) + "\n";
  measure_reader(state, text, valid ? 1 : 0);
}
BENCHMARK(BM_ReaderTenMegabyteLine)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReaderUpdateBurst(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < kBurst; ++i) text += update_line(200, true) + "\n";
  measure_reader(state, text, kBurst);
}
BENCHMARK(BM_ReaderUpdateBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
