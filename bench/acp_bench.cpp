// The chat client under a notification flood from the fake adapter: notifications per second from the adapter's
// output to emitted page events, and the answer latency of a request queued behind a burst of them, beside a plain
// line reader of the same adapter.
// The output reader alone on a pipe: one 10 MB line (valid JSON or not) and a burst of 10,000 session updates,
// each beside nlohmann's parse of the same bytes ("vs_nlohmann" is the reader's time over the parse's; the
// reader's line parser alone on one thread is "parse_vs_nlohmann").
// A 10 MB answer in one update, from the adapter's line to the page's scripts, step by step as the event pump takes
// it.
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
#include "platform/process.h"
#include "shell/event_delivery.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"

namespace {

namespace fs = std::filesystem;
using namespace tovik;

constexpr int kBurst = 10000;  // the reader's burst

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

// A core whose adapter answers every request behind `burst` session updates, built once at its start and written
// with the answer in one write: the adapter writes as fast as the pipe takes it.
fs::path make_core(std::int64_t burst) {
  const fs::path dir = fs::temp_directory_path() / ("tovik-acp-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy(fs::path(TOVIK_FAKE_ACP_CORE) / "acp_adapter", dir / "acp_adapter", fs::copy_options::recursive);
  std::ofstream(dir / "scenario.json") << R"({"steps": [], "then": "burst", "burst_block": true, "burst": )" << burst
                                       << "}";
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor: the same adapter read by a plain blocking JSON-RPC line reader on this thread, which parses each line
// with nlohmann and stops at the first answer. Each round writes one request and reads lines until its answer;
// answers the mean seconds of `rounds` rounds after one untimed round.
double plain_reader_seconds(const children::PythonLocation& location, int rounds) {
  auto command = acp::adapter_command(location);
  command.stdin_stream(platform::Stdio::piped());
  command.stdout_stream(platform::Stdio::piped());
  auto child = platform::spawn(std::move(command));
  if (!child) return 0;
  platform::UniqueFd in = child->take_stdin();
  platform::UniqueFd out = child->take_stdout();
  std::vector<char> buffer(64 * 1024);
  std::string pending;
  std::uint64_t id = 0;
  auto round = [&]() -> bool {
    const std::string request =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"session/prompt","params":{}})" + "\n";
    if (::write(in.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    while (true) {
      std::size_t at = 0;
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', at)) {
        const std::string_view line(pending.data() + at, nl - at);
        at = nl + 1;
        const auto message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("id") && !message.contains("method")) {
          pending.erase(0, at);
          return true;
        }
      }
      pending.erase(0, at);
      const auto n = ::read(out.get(), buffer.data(), buffer.size());
      if (n <= 0) return false;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
  };
  double seconds = 0;
  if (round()) {
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!round()) break;
      seconds += seconds_since(start);
    }
  }
  in = platform::UniqueFd();
  (void)child->wait();
  return seconds / rounds;
}

// One adapter for the whole run; each iteration sends one request, which the adapter answers behind its burst
// (arg: the burst's size). After one untimed request (the adapter's start-up is not counted): the answer's latency
// beside the plain reader's, the notifications per second through the client to the emitted event, and the cost
// per update (flat from 1k to 100k when nothing grows with the burst).
void BM_AnswerBehindNotificationBurst(benchmark::State& state) {
  const auto burst = state.range(0);
  constexpr int kRounds = 10;
  rt::Runtime runtime(rt::RuntimeOptions{4, 2});
  const fs::path core = make_core(burst);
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
  rt::spawn(runtime.executor(), acp::acp_event_pump(shell, std::move(spawned->events), app_state, client->life(),
                                                    client->event_progress()));
  auto round = [&] {
    shell.expect(static_cast<int>(burst));
    return wait_on(runtime, acp::send_request_value(client, "session/prompt", nlohmann::ordered_json::object()));
  };
  if (!round()) state.SkipWithError("request failed");
  shell.wait();
  double answer_seconds = 0;
  double events_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = round();
    const double answered = seconds_since(start);
    shell.wait();
    const double emitted = seconds_since(start);
    if (!answer) state.SkipWithError("request failed");
    answer_seconds += answered;
    events_seconds += emitted;
    state.SetIterationTime(answered);
  }
  client.reset();
  const double floor = plain_reader_seconds(*location, kRounds);
  const double answer = answer_seconds / static_cast<double>(state.iterations());
  const double updates = static_cast<double>(burst) * static_cast<double>(state.iterations());
  state.counters["answer_ms"] = benchmark::Counter(answer * 1000);
  state.counters["plain_reader_ms"] = benchmark::Counter(floor * 1000);
  state.counters["answer_vs_plain"] = benchmark::Counter(floor > 0 ? answer / floor : 0);
  state.counters["updates_per_s"] = benchmark::Counter(updates / events_seconds);
  state.counters["ns_per_update"] = benchmark::Counter(events_seconds * 1e9 / updates);
  fs::remove_all(core);
}
BENCHMARK(BM_AnswerBehindNotificationBurst)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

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
        if (!std::holds_alternative<acp::acp_event::Closed>(event)) ++n;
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
      auto outline = acp::read_message_outline(line);
      benchmark::DoNotOptimize(outline);
      return outline.has_value();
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

// A 10 MB answer in one update, from the adapter's line to the scripts that deliver its event to the page, a step
// at a time as the event pump takes it: the line read ("read_ms"), the event's payload made ("payload_ms"), the
// payload cut into the page's scripts ("scripts_ms"). The answer is Markdown: lines, quotes and code, which its JSON
// text escapes.
void BM_TenMegabyteUpdateToScripts(benchmark::State& state) {
  std::string text;
  for (int k = 0; text.size() < kBigLine; ++k)
    text += "## Section " + std::to_string(k) +
            "\n\nA line with \"quotes\", a `path\\to\\file` and *emphasis*.\n\n"
            "```sh\necho \"one\" && ls -la\n```\n\n";
  nlohmann::json line = {
      {"jsonrpc", "2.0"},
      {"method", "session/update"},
      {"params",
       {{"sessionId", "s1"},
        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
  const acp::acp_event::NotificationLine raw{line.dump()};
  double read = 0, payload = 0, scripts = 0;
  std::size_t script_bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto n = acp::read_notification(raw);
    const double read_one = seconds_since(start);
    if (!n) {
      state.SkipWithError("the line was not read");
      return;
    }
    start = std::chrono::steady_clock::now();
    auto event = acp::session_update_payload(*n);
    const double payload_one = seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto out = shell::event_scripts(acp::session_update_event_name(*n), std::move(event));
    const double scripts_one = seconds_since(start);
    script_bytes = 0;
    for (const auto& s : out) script_bytes += s.size();
    state.SetIterationTime(read_one + payload_one + scripts_one);
    read += read_one;
    payload += payload_one;
    scripts += scripts_one;
  }
  const auto ms_each = [&](double seconds) { return benchmark::Counter(seconds * 1000 / state.iterations()); };
  state.counters["read_ms"] = ms_each(read);
  state.counters["payload_ms"] = ms_each(payload);
  state.counters["scripts_ms"] = ms_each(scripts);
  state.counters["script_mb"] = benchmark::Counter(static_cast<double>(script_bytes) / 1e6);
  state.SetBytesProcessed(static_cast<std::int64_t>(raw.line.size() * state.iterations()));
}
BENCHMARK(BM_TenMegabyteUpdateToScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
