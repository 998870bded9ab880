// Dictation against the fake recognizer (tests/fixtures/fake_recognizer.py) over wss on the loopback interface, the
// four voice commands dispatched as the page calls them.
//
//   BM_VoiceStart: voice_realtime_start to its answer (TCP, TLS with the test CA as the system's bundle, the
//     upgrade), then a cancel. A time.
//   BM_VoiceAppend: one session's worth of audio, 80 chunks of 65536 bytes, appended one after the other as the
//     page does (one in flight), then finish: every chunk has gone out as its own text frame before the answer.
//     bytes_per_second is the audio rate; realtime_factor the multiple of real time (32,000 bytes a second).
//     Target: 50 (1.6 MB/s).
//   BM_VoiceFinishToResult: a session with one chunk sent; the time from voice_realtime_finish to its answer (the
//     recognizer answers "session.finish" with the last sentence and "session.finished" at once).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/base64.h"
#include "platform/process.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/child_io.h"
#include "support/page_call.h"
#include "voice/realtime_asr.h"

namespace {

using namespace tovik;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kChunk = 65536;
constexpr int kChunksPerSession = 80;  // 5,242,880 bytes: within the session's audio budget

struct Fixture {
  std::optional<platform::Child> child;
  platform::UniqueFd in, out;
  shell::HeadlessShell shell;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
  std::string audio = core::base64_encode(std::string(kChunk, '\x11'));
  std::optional<std::string> error;

  static Fixture& get() {
    static Fixture f;
    return f;
  }

  Fixture() {
    platform::Command cmd(testing::python());
    cmd.arg((testing::fixtures_dir() / "fake_recognizer.py").string()).arg("--tls");
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    auto spawned = platform::spawn(std::move(cmd));
    if (!spawned) {
      error = spawned.error().text();
      return;
    }
    child.emplace(std::move(*spawned));
    in = child->take_stdin();
    out = child->take_stdout();
    const json hello = json::parse(testing::read_line(out.get()));
    ::setenv("SSL_CERT_FILE", hello["ca"].get<std::string>().c_str(), 1);
    const std::string finished = json::array({{{"json",
                                                {{"type", "conversation.item.input_audio_transcription.completed"},
                                                 {"transcript", "Hello there."},
                                                 {"item_id", "i1"}}}},
                                              {{"json", {{"type", "session.finished"}}}}})
                                     .dump();
    control(R"({"op":"script","record":false,"on":{"session.finish":)" + finished + "}}");
    shell.add_window("main", true);
    shell.set_dispatcher(app::invoke_handler);
    shell.managed().manage(runtime);
    state::CurrentUser user;
    user.gateway_model_list = {state::GatewayModelEntry{
        "p", "m", "sk-bench", "https://127.0.0.1:" + std::to_string(hello["port"].get<int>()), std::nullopt}};
    shell.managed().manage(std::make_shared<state::AppState>("/tmp", "/tmp", "/tmp", "/tmp", "k", std::move(user)));
  }
  ~Fixture() {
    if (child) control(R"({"op":"quit"})");
    runtime->shutdown();
  }

  void control(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) error = "write to the fake";
    testing::read_line(out.get());
  }

  Result<ordered_json> call(const std::string& command, ordered_json args = ordered_json::object()) {
    return tovik::testing::page_call_async(shell, command, std::move(args)).get();
  }

  std::optional<std::string> start(benchmark::State& state) {
    auto id = call("voice_realtime_start");
    if (!id) {
      state.SkipWithError(id.error().text().c_str());
      return std::nullopt;
    }
    return id->get<std::string>();
  }
  bool append(benchmark::State& state, const std::string& id) {
    auto r = call("voice_realtime_append", {{"sessionId", id}, {"audioBase64", audio}});
    if (!r) state.SkipWithError(r.error().text().c_str());
    return r.has_value();
  }
  bool finish(benchmark::State& state, const std::string& id) {
    auto r = call("voice_realtime_finish", {{"sessionId", id}});
    if (!r) state.SkipWithError(r.error().text().c_str());
    return r.has_value();
  }
};

void BM_VoiceStart(benchmark::State& state) {
  auto& f = Fixture::get();
  if (f.error) return state.SkipWithError(f.error->c_str());
  for (auto _ : state) {
    auto id = f.start(state);
    if (!id) return;
    state.PauseTiming();
    f.call("voice_realtime_cancel", {{"sessionId", *id}});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VoiceStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VoiceAppend(benchmark::State& state) {
  auto& f = Fixture::get();
  if (f.error) return state.SkipWithError(f.error->c_str());
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto id = f.start(state);
    if (!id) return;
    state.ResumeTiming();
    for (int i = 0; i < kChunksPerSession; ++i)
      if (!f.append(state, *id)) return;
    if (!f.finish(state, *id)) return;
    bytes += static_cast<std::int64_t>(kChunk) * kChunksPerSession;
  }
  state.SetBytesProcessed(bytes);
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(bytes) / 32000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoiceAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VoiceFinishToResult(benchmark::State& state) {
  auto& f = Fixture::get();
  if (f.error) return state.SkipWithError(f.error->c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto id = f.start(state);
    if (!id || !f.append(state, *id)) return;
    state.ResumeTiming();
    if (!f.finish(state, *id)) return;
  }
}
BENCHMARK(BM_VoiceFinishToResult)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
