// Dictation: the pure pieces (credentials, endpoint URL, Authorization text, transcript) by tables, and the four
// commands against the fake recognizer (tests/fixtures/fake_recognizer.py) over loopback ws and wss.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/commands.h"
#include "core/base64.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_acp_core.h"
#include "support/page_call.h"
#include "support/scoped_env.h"
#include "voice/realtime_asr.h"
#include "voice/sessions.h"
#include "voice/transcript.h"
#include "voice/websocket_client.h"

namespace tovik::voice {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Builds a gateway entry in which only the key, the base URL and the provider vary. The model is a
// fixed "m", as these tests don't depend on it.
state::GatewayModelEntry entry(std::string key, std::string base_url, std::string provider = "p") {
  return state::GatewayModelEntry{std::move(provider), "m", std::move(key), std::move(base_url), std::nullopt};
}

// An entry counts only when both its key and its base URL hold something besides white space, and
// U+3000 counts as white space too. In the last row the first entry has a blank key, so the second
// wins, and its values come back with their spaces: trimming is left to the code that uses them.
TEST(VoiceCredentials, FirstEntryWithKeyAndBaseUrlWins) {
  struct Row {
    std::vector<state::GatewayModelEntry> list;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Row rows[] = {
      {{}, std::nullopt},
      {{entry("", "https://g"), entry("k", " \t"), entry("\u3000", "https://g")}, std::nullopt},
      {{entry("   ", "https://a"), entry(" k2 ", " https://b ", "other")},
       std::pair<std::string, std::string>{" k2 ", " https://b "}},
  };
  for (const auto& r : rows) {
    state::CurrentUser user;
    user.gateway_model_list = r.list;
    auto got = realtime_gateway_credentials(user);
    if (!r.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "Tovik AI gateway access is unavailable. Please sign out and sign in again, then retry.");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->api_key, r.want->first);
    EXPECT_EQ(got->base_url, r.want->second);
  }
}

TEST(VoiceEndpoint, UrlFromTheGatewayBaseUrl) {
  const std::pair<std::string, std::string> rows[] = {
      {"  https://gw.example:8443/v1/x?q=1#f  ",
       "wss://gw.example:8443/api-ws/v1/realtime?model=qwen3-asr-flash-realtime"},
      {"HTTPS://GW.example/", "wss://gw.example/api-ws/v1/realtime?model=qwen3-asr-flash-realtime"},
      {"https://gw.example:443/a", "wss://gw.example/api-ws/v1/realtime?model=qwen3-asr-flash-realtime"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/api-ws/v1/realtime?model=qwen3-asr-flash-realtime"},
      {"ws://[::1]:9/", "ws://[::1]:9/api-ws/v1/realtime?model=qwen3-asr-flash-realtime"},
      {"wss://u:p@gw.example/", "wss://u:p@gw.example/api-ws/v1/realtime?model=qwen3-asr-flash-realtime"},
      // The key would cross the network in clear text.
      {"http://gw.example:8080/", "invalid realtime ASR gateway URL scheme"},
      {"ws://10.0.0.1/", "invalid realtime ASR gateway URL scheme"},
      {"ftp://gw.example/", "invalid realtime ASR gateway URL scheme"},
      {"mailto:someone", "invalid realtime ASR gateway URL scheme"},
      {"gw.example/v1", "invalid realtime ASR gateway URL: relative URL without a base"},
      {"https://", "invalid realtime ASR gateway URL: empty host"},
      {"https://g\xC3\xA9.example/", "invalid realtime ASR gateway URL: invalid international domain name"},
      {"https://g:99999/", "invalid realtime ASR gateway URL: invalid port number"},
      {"https://1.2.3.999/", "invalid realtime ASR gateway URL: invalid IPv4 address"},
      {"https://[1::2::3]/", "invalid realtime ASR gateway URL: invalid IPv6 address"},
      {"https://g^x/", "invalid realtime ASR gateway URL: invalid domain character"},
  };
  for (const auto& [base, want] : rows) {
    SCOPED_TRACE(base);
    auto got = realtime_asr_url(base);
    EXPECT_EQ(got ? *got : got.error().text(), want);
  }
}

// The key is trimmed, and "Bearer " is put in front unless the key already starts with that word,
// in whatever case, followed by a space and more text. A lone "Bearer" or "Bearersk" is therefore
// taken as a key itself, and a prefix that is present keeps its case and inner spacing.
TEST(VoiceEndpoint, AuthorizationText) {
  const std::pair<std::string, std::string> rows[] = {
      {" sk-1 ", "Bearer sk-1"},   {"BEARER sk-1", "BEARER sk-1"},  {"  bearer  sk", "bearer  sk"},
      {"Bearer", "Bearer Bearer"}, {"Bearersk", "Bearer Bearersk"},
  };
  for (const auto& [key, want] : rows) EXPECT_EQ(realtime_auth_header(key), want) << key;
}

// ---------------------------------------------------------------------------------------------------------------
// The transcript.

TEST(VoiceTranscript, EventsBuildTheTranscriptAndTellThePage) {
  struct Row {
    std::string name;
    std::vector<std::string> events;
    std::vector<std::string> emitted;  // transcript|sentenceFinal|sessionFinal, in order
    std::string outcome;               // "continue", "failed: ..." or "completed: transcript|durationMs"
  };
  const std::string text = "conversation.item.input_audio_transcription.text";
  const std::string done = "conversation.item.input_audio_transcription.completed";
  auto ev = [](json j) { return j.dump(); };
  // The state holds the finished sentences and a partial. A completed event adds its trimmed
  // sentence and empties the partial; a text event replaces the partial with text plus stash. What
  // is emitted is the two together, trimmed: " Hello " and " wor" give "Hello  wor", with both
  // inner spaces kept.
  const std::vector<Row> rows = {
      {"live text and stash joined, then trimmed",
       {ev({{"type", text}, {"text", " Hello "}, {"stash", " wor"}})},
       {"Hello  wor|0|0"},
       "continue"},
      {"blank live text empties the partial and still emits",
       {ev({{"type", text}, {"text", "a"}}), ev({{"type", text}, {"text", 3}})},
       {"a|0|0", "|0|0"},
       "continue"},
      {"sentences and live text follow one another without a separator",
       {ev({{"type", done}, {"transcript", " One. "}, {"item_id", "i1"}}),
        ev({{"type", done}, {"transcript", "Two."}, {"item_id", "i2"}}), ev({{"type", text}, {"text", "thr"}})},
       {"One.|1|0", "One.Two.|1|0", "One.Two.thr|0|0"},
       "continue"},
      {"a repeated item id adds once, still empties and emits",
       {ev({{"type", done}, {"transcript", "A"}, {"item_id", "i"}}), ev({{"type", text}, {"text", "x"}}),
        ev({{"type", done}, {"transcript", "A"}, {"item_id", "i"}})},
       {"A|1|0", "Ax|0|0", "A|1|0"},
       "continue"},
      {"no item id: every sentence is added",
       {ev({{"type", done}, {"transcript", "A"}}), ev({{"type", done}, {"transcript", "A"}})},
       {"A|1|0", "AA|1|0"},
       "continue"},
      {"a blank sentence does not record its id",
       {ev({{"type", done}, {"transcript", " "}, {"item_id", "i"}}),
        ev({{"type", done}, {"transcript", "B"}, {"item_id", "i"}})},
       {"|1|0", "B|1|0"},
       "continue"},
      {"finished keeps the partial at the end",
       {ev({{"type", done}, {"transcript", "A"}}), ev({{"type", text}, {"text", "b"}}),
        ev({{"type", "session.finished"}})},
       {"A|1|0", "Ab|0|0", "Ab|1|1"},
       "completed: Ab|1000"},
      {"ignored: unknown type, array, empty object, no type",
       {ev({{"type", "session.created"}}), "[1]", "{}", ev({{"text", "x"}})},
       {},
       "continue"},
      {"error with a nested message",
       {ev({{"type", "error"}, {"error", {{"message", "  bad key "}}}})},
       {},
       "failed: realtime ASR failed: bad key"},
      {"failed transcription with a top-level message",
       {ev({{"type", "conversation.item.input_audio_transcription.failed"}, {"message", "m"}})},
       {},
       "failed: realtime ASR failed: m"},
      {"error without a message", {ev({{"type", "error"}})}, {}, "failed: realtime ASR failed"},
      {"an empty nested message hides the top-level one",
       {ev({{"type", "error"}, {"error", {{"message", ""}}}, {"message", "top"}})},
       {},
       "failed: realtime ASR failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new shell and state for each row, since item ids and sentences carried over would change
    // what the next row adds and emits.
    shell::HeadlessShell shell;
    RealtimeTranscriptState state;
    // Stays "continue" unless an event returns Failed or Completed, so rows whose events are
    // ignored need no special handling.
    std::string outcome = "continue";
    for (const auto& e : r.events) {
      // The last argument is the number of audio bytes sent. 32000 of them make the 1000 ms that
      // the "finished" row expects.
      auto handled = handle_realtime_event(json::parse(e), state, shell, "sid", 32000);
      if (auto* f = std::get_if<Failed>(&handled)) outcome = "failed: " + f->error;
      if (auto* c = std::get_if<Completed>(&handled)) {
        outcome = "completed: " + c->result.transcript + "|" + std::to_string(*c->result.duration_ms);
        EXPECT_EQ(c->result.provider, "tovik-gateway/qwen3-asr-flash-realtime");
      }
    }
    EXPECT_EQ(outcome, r.outcome);
    std::vector<std::string> emitted;
    for (const auto& e : shell.events()) {
      EXPECT_EQ(e.event, "voice:realtime-transcript");
      EXPECT_EQ(e.payload["sessionId"], "sid");
      // Flattens each event into one string, so that a mismatch prints the whole sequence in
      // order. Rows that fail expect no transcript event at all.
      emitted.push_back(e.payload["transcript"].get<std::string>() + "|" +
                        (e.payload["sentenceFinal"].get<bool>() ? "1" : "0") + "|" +
                        (e.payload["sessionFinal"].get<bool>() ? "1" : "0"));
    }
    EXPECT_EQ(emitted, r.emitted);
  }
}

// The duration is the byte count at 32 bytes per millisecond, rounded down: 31 bytes give 0, 32000
// give 1000, and 5,760,000 give 180000, which is three minutes.
TEST(VoiceTranscript, DurationFromTheBytesSent) {
  for (auto [bytes, ms] : {std::pair<std::uint64_t, std::uint64_t>{32000, 1000}, {31, 0}, {5'760'000, 180000}}) {
    shell::HeadlessShell shell;
    RealtimeTranscriptState state;
    auto handled = handle_realtime_event(json{{"type", "session.finished"}}, state, shell, "s", bytes);
    EXPECT_EQ(std::get<Completed>(handled).result.duration_ms, ms);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The commands against the fake recognizer.

class FakeRecognizer {
 public:
  // Starts the Python recognizer and talks to it over its stdin and stdout, one JSON object per
  // line. The first line it prints carries the port, its folder and, with TLS, the CA file. The
  // constructor blocks until that line arrives, so the port is known before a test builds a URL.
  explicit FakeRecognizer(bool tls) {
    platform::Command cmd(testing::python());
    cmd.arg((testing::fixtures_dir() / "fake_recognizer.py").string());
    if (tls) cmd.arg("--tls");
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    child_.emplace(platform::spawn(std::move(cmd)).value());
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    hello_ = json::parse(testing::read_line(out_.get()));
  }
  // Runs before the members are destroyed, so the pipes are still open for the request. Like every
  // other command, quit must be answered with a JSON object or the test records a failure.
  ~FakeRecognizer() { control({{"op", "quit"}}); }

  std::uint16_t port() const { return hello_["port"].get<std::uint16_t>(); }
  // Empty when the hello line names no CA.
  std::string ca() const { return hello_.value("ca", ""); }
  std::string folder() const { return hello_["dir"].get<std::string>(); }

  // Strictly one line out and one line back, so requests and answers can't get out of step.
  // Parsing runs without exceptions: a broken answer becomes a discarded value, which is not an
  // object and fails the expectation instead of throwing, which matters as the destructor calls
  // this too.
  json control(const json& cmd) {
    const std::string line = cmd.dump() + "\n";
    EXPECT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto answer = json::parse(testing::read_line(out_.get()), nullptr, false);
    EXPECT_TRUE(answer.is_object() && !answer.contains("error")) << answer.dump();
    return answer;
  }
  // Takes a copy and adds the operation name to it, so the script must be a JSON object. An empty
  // object is a script with no reactions.
  void script(json s) {
    s["op"] = "script";
    control(s);
  }
  json connections() { return control({{"op", "connections"}})["connections"]; }
  // Reads the frames of the last connection listed, so it suits tests that have a single session
  // open. The wait comes first, because a frame the client has sent may not have reached the
  // recognizer yet.
  json frames_after(int count) {
    control({{"op", "wait_frames"}, {"count", count}});
    return connections().back()["frames"];
  }

 private:
  // An optional, because the process can only be started once the constructor's body has put its
  // command together.
  std::optional<platform::Child> child_;
  platform::UniqueFd in_;
  platform::UniqueFd out_;
  json hello_;
};

// nlohmann::json reads a braced list of pairs that each begin with a string as an object. This
// therefore gives {type: actions}: which actions the recognizer takes when an event of that type
// arrives.
json on(std::string type, json actions) { return json{{type, std::move(actions)}}; }
json send_json(json event) { return json{{"json", std::move(event)}}; }

// The usual reaction to "session.finish". The sentence has to come before "session.finished",
// because the final transcript is made of what had arrived by then.
const json kFinished = json::array({send_json({{"type", "conversation.item.input_audio_transcription.completed"},
                                               {"transcript", "Hello there."},
                                               {"item_id", "i1"}}),
                                    send_json({{"type", "session.finished"}})});

// The deadlines a test does not make its subject are far beyond the work (a TLS handshake that loads the system's
// roots takes seconds in a sanitizer build on a busy machine).
const VoiceTimings kAmpleTimings{30s, 60s, 30s, 1s};

// A shell with the real command handler, a runtime and an app state, so that a test calls the
// voice commands the way the page does. Tests pick the account through `base_url` and `key`, and
// the deadlines through `timings`.
struct VoiceHarness {
  test::WaitingShell shell;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
  std::shared_ptr<state::AppState> state;

  // Without a base URL nobody is signed in. A blank one is different: it gives a signed-in user
  // whose gateway entry can't be used, and that has its own error text.
  explicit VoiceHarness(std::optional<std::string> base_url, std::string key = "sk-test",
                        VoiceTimings timings = kAmpleTimings) {
    shell.add_window("main", true);
    shell.set_dispatcher(app::invoke_handler);
    shell.managed().manage(runtime);
    // The deadlines are handed over as a managed object, so a test can shorten one without
    // touching the commands' arguments.
    shell.managed().manage(std::make_shared<VoiceTimings>(timings));
    std::optional<state::CurrentUser> user;
    if (base_url) {
      user.emplace();
      user->gateway_model_list = {entry(key, *base_url)};
    }
    state = std::make_shared<state::AppState>("/tmp", "/tmp", "/tmp", "/tmp", "k", std::move(user));
    shell.managed().manage(state);
  }
  // Shuts the runtime down before any member is destroyed, so that session tasks don't go on
  // running against a shell or state that is gone.
  ~VoiceHarness() { runtime->shutdown(); }

  // Returns without waiting for the answer. A test needs this to keep one call pending while it
  // makes others, as with a finish that is cancelled later.
  std::future<Result<ordered_json>> dispatch(const std::string& command, ordered_json args = ordered_json::object()) {
    return tovik::testing::page_call_async(shell, command, std::move(args));
  }
  // Blocks until the command answers, so a finish called this way needs a recognizer that ends the
  // session or a deadline that does.
  Result<ordered_json> call(const std::string& command, ordered_json args = ordered_json::object()) {
    return dispatch(command, std::move(args)).get();
  }
  // Records a failure and returns an empty id when the start is refused. It can't use ASSERT,
  // which returns without a value, so a test that depends on the id has to check it.
  std::string start() {
    auto id = call("voice_realtime_start");
    EXPECT_TRUE(id) << id.error().text();
    return id ? id->get<std::string>() : "";
  }
  Result<ordered_json> append(const std::string& id, std::string_view bytes) {
    return call("voice_realtime_append", {{"sessionId", id}, {"audioBase64", core::base64_encode(bytes)}});
  }
  // Folds both outcomes into one string, so a single comparison covers success and failure. A
  // command that succeeds without a value reads "ok: null".
  std::string error_of(Result<ordered_json> r) { return r ? "ok: " + r->dump() : r.error().text(); }
  // Looks through all the shell's events, so one that was emitted before this call counts as well.
  bool wait_error_event() {
    return shell.wait_for([](const auto& events) {
      for (const auto& e : events)
        if (e.event == "voice:realtime-error") return true;
      return false;
    });
  }
};

// Plain http works here because the host is loopback, and the path is there to be replaced by the
// endpoint's own.
std::string ws_url(const FakeRecognizer& fake) { return "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1"; }

TEST(VoiceCommands, RefusedBeforeAnyConnection) {
  {
    VoiceHarness h(std::nullopt);
    EXPECT_EQ(h.error_of(h.call("voice_realtime_start")), "Voice transcription requires a signed-in Tovik account");
  }
  {
    VoiceHarness h(std::string(" "));
    EXPECT_EQ(h.error_of(h.call("voice_realtime_start")),
              "Tovik AI gateway access is unavailable. Please sign out and sign in again, then retry.");
  }
  {
    // A line break can't be part of a header value, so the start fails while building the request.
    // Nothing has to listen on the port.
    VoiceHarness h(std::string("http://127.0.0.1:9/"), "sk\nx");
    EXPECT_EQ(h.error_of(h.call("voice_realtime_start")),
              "invalid realtime ASR authorization: failed to parse header value");
  }
  // Nobody is signed in from here on: append, finish and cancel go by the session id and don't ask
  // for an account.
  VoiceHarness h(std::nullopt);
  // The rows fix the order of the checks for an unknown session. Empty audio succeeds at once;
  // then come the decoding and the size limit, and the session is looked up last. "QQ" lacks its
  // two padding signs, "!" is byte 33 at offset 1, and 65537 bytes is one over the limit.
  const struct {
    std::string id;
    std::string audio;
    std::string want;
  } rows[] = {
      {"never", "", "ok: null"},
      {"never", "QUJD", "realtime voice session is not active"},
      {"never", "QQ", "decode realtime PCM chunk: Invalid padding"},
      {"never", "Q!==", "decode realtime PCM chunk: Invalid symbol 33, offset 1."},
      {"never", core::base64_encode(std::string(65537, 'a')),
       "realtime PCM chunk is too large: 65537 bytes (max 65536)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(h.error_of(h.call("voice_realtime_append", {{"sessionId", r.id}, {"audioBase64", r.audio}})), r.want);
  }
  EXPECT_EQ(h.error_of(h.call("voice_realtime_finish", {{"sessionId", "never"}})),
            "realtime voice session is not active");
  // Cancelling an unknown session succeeds, and does so again, so the page may cancel without
  // knowing whether the session still exists.
  EXPECT_EQ(h.error_of(h.call("voice_realtime_cancel", {{"sessionId", "never"}})), "ok: null");
  EXPECT_EQ(h.error_of(h.call("voice_realtime_cancel", {{"sessionId", "never"}})), "ok: null");
}

// One whole dictation over ws and over wss (a CA made at test time, handed in as the system's bundle).
void dictate(bool tls) {
  FakeRecognizer fake(tls);
  testing::ScopedEnv env;
  // The CA's path comes from the recognizer, so the variable can be set only once that runs, and
  // it must be set before the session connects.
  if (tls) env.set("SSL_CERT_FILE", fake.ca());
  fake.script({{"on", on("session.finish", kFinished)}});
  // The path, query and fragment are there to be dropped: the request target checked below
  // contains none of them.
  const std::string base =
      (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(fake.port()) + "/v1?x=1#f";
  VoiceHarness h(base);
  const std::string id = h.start();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Exactly the largest chunk allowed, so it must pass. Together with the three bytes after it the
  // session has 65539 bytes, which at 32 per millisecond round down to the 2048 ms in the answer.
  EXPECT_EQ(h.error_of(h.append(id, std::string(65536, 'a'))), "ok: null");
  EXPECT_EQ(h.error_of(h.append(id, "bcd")), "ok: null");
  auto result = h.call("voice_realtime_finish", {{"sessionId", id}});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->dump(), R"({"transcript":"Hello there.","provider":"tovik-gateway/qwen3-asr-flash-realtime",)"
                            R"("durationMs":2048})");
  // The final transcript went out before the answer.
  auto events = h.shell.events();
  ASSERT_FALSE(events.empty());
  // Compared as text, so the order of the keys the page receives is checked along with the values.
  EXPECT_EQ(events.back().payload.dump(),
            R"({"sessionId":")" + id + R"(","transcript":"Hello there.","sentenceFinal":true,"sessionFinal":true})");

  // Waits for the Close frame as well, as the finish may be answered before the recognizer has
  // read it.
  auto frames = fake.frames_after(5);  // update, two appends, finish, Close
  auto conn = fake.connections().back();
  EXPECT_EQ(conn["target"], "/api-ws/v1/realtime?model=qwen3-asr-flash-realtime");
  // The names keep the spelling they had on the wire, so the lookups below also check the case. A
  // missing header reads as an empty string and fails its comparison.
  std::map<std::string, std::string> headers;
  for (const auto& kv : conn["headers"]) headers[kv[0]] = kv[1];
  EXPECT_EQ(headers["authorization"], "Bearer sk-test");
  EXPECT_EQ(headers["openai-beta"], "realtime=v1");
  EXPECT_EQ(headers["user-agent"], "vantor-tovik/0.5.5");
  EXPECT_EQ(headers["Host"], "127.0.0.1:" + std::to_string(fake.port()));
  ASSERT_EQ(frames.size(), 5u);
  std::set<std::string> ids;
  std::vector<std::string> types;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i]["opcode"], 1);
    // The WebSocket protocol requires a client to mask every frame it sends.
    EXPECT_TRUE(frames[i]["masked"].get<bool>());
    EXPECT_TRUE(frames[i]["fin"].get<bool>());  // one event, one frame, also for a 64 KiB chunk
    auto event = json::parse(frames[i]["text"].get<std::string>());
    const std::string eid = event["event_id"];
    // "event_" is 6 characters, which leaves 32 for the unique part, 38 in all.
    EXPECT_TRUE(eid.starts_with("event_") && eid.size() == 38) << eid;
    ids.insert(eid);
    types.push_back(event["type"]);
  }
  // A set drops duplicates, so four entries mean that the four events had four different ids.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(types, (std::vector<std::string>{"session.update", "input_audio_buffer.append", "input_audio_buffer.append",
                                             "session.finish"}));
  // Compact, keys in ascending order, the members as announced.
  auto update = frames[0]["text"].get<std::string>();
  // Starts at "session" because the event id, which sorts before it, differs on every run. If the
  // member were missing, substr would throw and fail the test.
  EXPECT_EQ(update.substr(update.find(R"(,"session")")),
            R"(,"session":{"input_audio_format":"pcm","input_audio_transcription":{},"sample_rate":16000,)"
            R"("turn_detection":{"silence_duration_ms":400,"threshold":0.2,"type":"server_vad"}},)"
            R"("type":"session.update"})");
  // "YmNk" is "bcd" in base64, so the second chunk went out on its own and after the first.
  EXPECT_EQ(json::parse(frames[2]["text"].get<std::string>())["audio"], "YmNk");
  // Opcode 8 is Close.
  EXPECT_EQ(frames[4]["opcode"], 8);
  EXPECT_EQ(frames[4]["text"], "");  // no status code
  // Once the task has ended, the id is gone.
  auto after = h.dispatch("voice_realtime_append", {{"sessionId", id}, {"audioBase64", "QUJD"}}).get();
  EXPECT_TRUE(!after && (after.error().text() == "realtime voice session is not active" ||
                         after.error().text() == "realtime voice session has already ended"));
}

TEST(VoiceCommands, DictationOverWs) { dictate(false); }
TEST(VoiceCommands, DictationOverWss) { dictate(true); }

TEST(VoiceCommands, ConnectFailures) {
  {
    FakeRecognizer fake(false);
    fake.script({{"status", 401}});
    VoiceHarness h(ws_url(fake));
    EXPECT_EQ(h.error_of(h.call("voice_realtime_start")),
              "voice network unavailable: connect realtime ASR gateway: HTTP error: 401 Unauthorized");
  }
  {
    FakeRecognizer fake(false);
    fake.script({{"stall", true}});
    // Only the first deadline, the one for connecting, is short. The others are far longer, so the
    // text can come from nothing else.
    VoiceHarness h(ws_url(fake), "sk", {200ms, 5s, 2s, 1s});
    EXPECT_EQ(h.error_of(h.call("voice_realtime_start")),
              "voice network unavailable: connect realtime ASR gateway timed out");
  }
  // The blocks below share one TLS recognizer and differ in the roots the client is given: none,
  // the system's, and the test's own CA.
  FakeRecognizer fake(true);
  const std::string base = "https://127.0.0.1:" + std::to_string(fake.port());
  {
    testing::ScopedEnv env;
    const std::string empty = fake.folder() + "/empty.pem";
    // Opening the stream is what creates the file, and nothing is written to it. A bundle that
    // exists but holds no certificate must be reported as such.
    std::ofstream(empty).flush();
    env.set("SSL_CERT_FILE", empty);
    VoiceHarness h(base);
    EXPECT_EQ(h.error_of(h.call("voice_realtime_start")),
              "voice network unavailable: connect realtime ASR gateway: IO error: no root certificates");
  }
  {
    testing::ScopedEnv env;
    env.set("SSL_CERT_FILE", std::nullopt);  // the system's roots do not know the test CA
    VoiceHarness h(base);
    auto text = h.error_of(h.call("voice_realtime_start"));
    // Only the beginning and the reason are checked, since the words between them come from the
    // TLS library.
    EXPECT_TRUE(text.starts_with("voice network unavailable: connect realtime ASR gateway: IO error: ")) << text;
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
  }
  {
    testing::ScopedEnv env;
    env.set("SSL_CERT_FILE", fake.ca());
    // Earlier connections in this process used other roots, so this one succeeds only if the
    // variable is read again for each connection.
    VoiceHarness h("https://localhost:" + std::to_string(fake.port()));  // the name is in the certificate too
    EXPECT_EQ(h.start().size(), 32u);
  }
}

// A connection to a recognizer that drops it as soon as it is made, answered once the peer has closed its end.
std::shared_ptr<WsConnection> connection_the_peer_dropped(FakeRecognizer& fake, rt::Runtime& runtime) {
  fake.script({{"on_connect", json::array({{{"drop", true}}})}});
  // Opens the WebSocket directly, without a session on top, so the tests below decide themselves
  // when to read and when to send.
  WsEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = fake.port();
  endpoint.default_port = false;
  endpoint.target = "/";
  auto opened = test::block_on(runtime.executor(), open_websocket(endpoint, 30s));
  // ASSERT can't be used in a function that returns a value, so a failure is recorded and null
  // returned. Callers have to check the pointer before using it.
  if (!opened) {
    ADD_FAILURE() << opened.error().description;
    return nullptr;
  }
  fake.control({{"op", "wait_frames"}, {"count", 1}});  // answers once the connection is closed
  return opened->connection;
}

// The peer drops the connection just after a message reached it. The read that learns of the end can finish before
// the send's own completion runs (a busy machine's ordering; here the end is already there when the read starts and
// the send starts just after, which in an optimised build runs the read's completion between the send's start and its
// completion every time): the message went out whole all the same, so the send reports it sent and the read tells of
// the end. A send started once the end is known fails with the client's description.
TEST(VoiceWebSocket, AMessageWrittenWholeIsSentThoughTheReadSawTheEndFirst) {
  FakeRecognizer fake(false);
  rt::Runtime runtime(rt::RuntimeOptions{1, 1});
  auto conn = connection_the_peer_dropped(fake, runtime);
  ASSERT_TRUE(conn);
  struct Seen {
    WsMessage message;
    WsSendResult sent;
    bool ended_before_send = false;
  };
  // The connection is passed as a parameter and not captured. A coroutine copies its parameters
  // into its frame, while captures stay in the lambda object, which may be gone by the time the
  // coroutine resumes.
  auto seen = test::block_on(conn->executor(), [](std::shared_ptr<WsConnection> c) -> rt::Task<Seen> {
    // Shared between the two coroutines. It stays empty until the read has finished, so it holds
    // the result and also tells whether there is one.
    auto read = std::make_shared<std::optional<WsMessage>>();
    rt::spawn(c->executor(),
              [](std::shared_ptr<WsConnection> c, auto out) -> rt::Task<void> { *out = co_await c->read(); }(c, read));
    co_await boost::asio::post(c->executor(), boost::asio::use_awaitable);  // the read starts and meets the end
    Seen seen;
    // Taken right before the send, with no suspension in between, because it decides below which
    // result is the right one.
    seen.ended_before_send = read->has_value();
    seen.sent = co_await c->send_text(R"({"type":"session.finish"})", std::nullopt);
    while (!read->has_value()) co_await boost::asio::post(c->executor(), boost::asio::use_awaitable);
    seen.message = std::move(**read);
    co_return seen;
  }(conn));
  EXPECT_EQ(seen.message.kind, WsMessage::Kind::end) << seen.message.data;
  // Both orders are allowed, and each has one right answer: a send begun after the end was known
  // fails, and one begun before it counts as sent.
  if (seen.ended_before_send) {
    EXPECT_EQ(seen.sent.end, WsSendResult::End::failed);
    EXPECT_EQ(seen.sent.description, "Trying to work with closed connection");
  } else {
    EXPECT_EQ(seen.sent.end, WsSendResult::End::sent) << seen.sent.description;
  }
  runtime.shutdown();
}

// The peer closed its socket without a Close frame and the client does not read. The first message still goes out
// (the peer's system answers it with a reset); a later one is refused by the socket without a byte written (EPIPE, or
// ECONNRESET when the reset came first). That send fails with the system's error, not as sent: a send reported sent
// while nothing went out would leave the session waiting on a recognizer that never heard it.
TEST(VoiceWebSocket, ASendTheSocketRefusedIsReportedFailed) {
  FakeRecognizer fake(false);
  rt::Runtime runtime(rt::RuntimeOptions{1, 1});
  auto conn = connection_the_peer_dropped(fake, runtime);
  ASSERT_TRUE(conn);
  // Sends one after the other until one fails; a refused write fails the stream, so the loop ends either way.
  auto failed = test::block_on(conn->executor(), [](std::shared_ptr<WsConnection> c) -> rt::Task<WsSendResult> {
    // The bound keeps the test finite if no send ever fails. Several rounds may be needed, as the
    // first message can still be accepted by the system.
    for (int i = 0; i < 10000; ++i) {
      auto sent = co_await c->send_text(R"({"type":"input_audio_buffer.append"})", std::nullopt);
      if (sent.end != WsSendResult::End::sent) co_return sent;
    }
    co_return WsSendResult{};
  }(conn));
  EXPECT_EQ(failed.end, WsSendResult::End::failed);
  // Which of the two comes depends on whether the reset had arrived when the write was made. 32
  // and 104 are the Linux numbers for them.
  EXPECT_TRUE(failed.description == "IO error: Broken pipe (os error 32)" ||
              failed.description == "IO error: Connection reset by peer (os error 104)")
      << failed.description;
  runtime.shutdown();
}

TEST(VoiceCommands, SessionEndsWithTheRightText) {
  // `want` is compared as a prefix, so a row can leave out the part of a message that the JSON
  // parser words.
  struct Row {
    std::string name;
    json script;
    VoiceTimings timings;
    std::string want;
  };
  // Each row has one cause for the session to end, either the recognizer's reaction or one short
  // deadline. The nested row opens 600 brackets: 512 levels are accepted, so the error points at
  // column 513, the first bracket too many.
  const std::vector<Row> rows = {
      {"Close frame",
       {{"on", on("session.finish", json::array({{{"close", true}}}))}},
       kAmpleTimings,
       "voice network unavailable: realtime ASR gateway closed before the session finished"},
      {"drop without Close",
       {{"on", on("session.finish", json::array({{{"drop", true}}}))}},
       kAmpleTimings,
       "voice network unavailable: realtime ASR gateway closed the connection unexpectedly"},
      {"not JSON",
       {{"on", on("session.finish", json::array({{{"text", "{nope"}}}))}},
       kAmpleTimings,
       "parse realtime ASR event: "},
      // Nested past the readers' limit: refused before any of it is built.
      {"nested too deep",
       {{"on", on("session.finish", json::array({{{"text", std::string(600, '[') + std::string(600, ']')}}}))}},
       kAmpleTimings,
       "parse realtime ASR event: nesting too deep at line 1 column 513"},
      {"recognizer error",
       {{"on", on("session.finish", json::array({send_json({{"type", "error"}, {"error", {{"message", "x"}}}})}))}},
       kAmpleTimings,
       "realtime ASR failed: x"},
      {"no end in time",
       json::object(),
       {30s, 60s, 150ms, 1s},
       "voice network unavailable: timed out waiting for realtime transcription to finish"},
      {"peer stops reading",
       {{"on_connect", json::array({{{"stop_reading", true}}})}},
       {30s, 60s, 300ms, 1s},
       "voice network unavailable: timed out waiting for realtime transcription to finish"},
      // The finish is sent long before the limit, however busy the machine; one that came as the session ended
      // would get the same text.
      {"session limit", json::object(), {30s, 3s, 10s, 1s}, "realtime voice session exceeded the 3-minute limit"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeRecognizer fake(false);
    fake.script(r.script);
    VoiceHarness h(ws_url(fake), "sk", r.timings);
    const std::string id = h.start();
    // Half a second of audio per chunk; a peer that reads nothing fills the connection's buffers meanwhile.
    for (int i = 0; i < (r.name == "peer stops reading" ? 40 : 1); ++i) h.append(id, std::string(16000, 'a'));
    const std::string text = h.error_of(h.call("voice_realtime_finish", {{"sessionId", id}}));
    EXPECT_TRUE(text.starts_with(r.want)) << text;
    // The error event and the finish's answer are separate, so the event may still be on its way
    // when the answer is here.
    ASSERT_TRUE(h.wait_error_event());
    auto events = h.shell.events();
    EXPECT_EQ(events.back().event, "voice:realtime-error");
    EXPECT_EQ(events.back().payload["sessionId"], id);
    // The page gets the same text twice, as the finish's answer and in the event.
    EXPECT_EQ(events.back().payload["message"], text);
    // The session is unknown again after the error, so a second finish is refused at once and
    // doesn't wait.
    EXPECT_EQ(h.error_of(h.call("voice_realtime_finish", {{"sessionId", id}})), "realtime voice session is not active");
  }
}

// A finish sent just as the session ends waits in the queue untaken: the session's end gets it back, to answer.
TEST(VoiceSessionQueue, ClosingHandsBackWhatIsStillQueuedInOrder) {
  rt::Runtime runtime(rt::RuntimeOptions{1, 1});
  auto [tx, rx] = new_session_queue();
  auto [reply_tx, reply_rx] = rt::oneshot::channel<FinishReply>();
  // The inner coroutine captures by reference. That works because block_on runs it to its end
  // within the same statement, while the lambda and `item` still exist.
  const auto queue = [&](RealtimeSessionCommand item) {
    return test::block_on(runtime.executor(), [&]() -> rt::Task<bool> { co_return co_await tx.send(item); }());
  };
  ASSERT_TRUE(queue(AppendAudio{"ab"}));
  ASSERT_TRUE(queue(FinishSession{std::move(reply_tx)}));
  // Nothing has received from the queue, so both items must come back, in the order they were
  // sent.
  auto left = rx.close();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(std::get<AppendAudio>(left[0]).bytes, "ab");
  ASSERT_TRUE(std::holds_alternative<FinishSession>(left[1]));
  // The reply channel travels inside the queued item, so whoever gets the item back can still
  // answer the caller waiting at the other end.
  std::get<FinishSession>(left[1]).reply.send(FinishReply{std::string("answered")});
  auto reply = test::block_on(runtime.executor(), reply_rx.recv());
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<std::string>(*reply), "answered");
  EXPECT_FALSE(queue(CancelSession{})) << "a send after the close fails";
  // The first close handed everything over, so closing again finds nothing, and no finish can be
  // answered twice.
  EXPECT_TRUE(rx.close().empty());
}

TEST(VoiceCommands, FinishTwiceCancelAndHeartbeats) {
  FakeRecognizer fake(false);
  // One append sets off three messages. Only the ping asks for an answer; the binary message and
  // the event of unknown type must be passed over without ending the session.
  fake.script({{"on", on("input_audio_buffer.append",
                         json::array({{{"ping", "beat"}}, {{"binary", "zz"}}, {{"text", R"({"type":"x"})"}}}))}});
  VoiceHarness h(ws_url(fake));
  const std::string id = h.start();
  EXPECT_EQ(h.error_of(h.append(id, "ab")), "ok: null");
  fake.frames_after(3);  // the Pong, before anything else goes out
  // Not waited for, since the recognizer has no reaction to "session.finish" and this call stays
  // pending until the cancel below.
  auto first = h.dispatch("voice_realtime_finish", {{"sessionId", id}});
  fake.frames_after(4);  // "session.finish" is out: the first finish is the pending one
  EXPECT_EQ(h.error_of(h.call("voice_realtime_finish", {{"sessionId", id}})),
            "realtime voice session is already finishing");
  // A chunk after finish is neither sent nor counted.
  EXPECT_EQ(h.error_of(h.append(id, "late")), "ok: null");
  EXPECT_EQ(h.error_of(h.call("voice_realtime_cancel", {{"sessionId", id}})), "ok: null");
  // The cancel has to answer the pending finish, or its caller would wait until the deadline.
  EXPECT_EQ(h.error_of(first.get()), "realtime voice session was cancelled");
  EXPECT_EQ(h.error_of(h.append(id, "x")), "realtime voice session is not active");
  auto frames = fake.frames_after(5);  // update, append, Pong, finish, Close
  std::vector<std::string> seen;
  for (const auto& f : frames) {
    const int op = f["opcode"];
    // Text frames are shown by their event type, the others as opcode and content: "10:beat" is
    // the Pong returning the ping's content, and "8:" is a Close without a status. A single append
    // in the list proves that the late chunk was never sent.
    seen.push_back(op == 1 ? json::parse(f["text"].get<std::string>())["type"].get<std::string>()
                           : std::to_string(op) + ":" + f["text"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"session.update", "input_audio_buffer.append", "10:beat", "session.finish",
                                            "8:"}));
  // A cancel is the user's own doing, so the page gets no error event for it.
  for (const auto& e : h.shell.events()) EXPECT_NE(e.event, "voice:realtime-error");
}

TEST(VoiceCommands, TwoSessionsAreIndependentAndTheBudgetCutsAudio) {
  FakeRecognizer fake(false);
  fake.script({{"on", on("session.finish", kFinished)}});
  // Sending 5.8 MB may take a loaded machine longer than the harness's usual session limit of 5 s.
  VoiceHarness h(ws_url(fake), "sk-test", VoiceTimings{10s, 120s, 10s, 1s});
  const std::string a = h.start();
  const std::string b = h.start();
  EXPECT_NE(a, b);
  // 88 chunks of 65536 bytes and one more: the budget of 5,760,000 bytes cuts the 88th and drops the rest.
  for (int i = 0; i < 89; ++i) ASSERT_EQ(h.error_of(h.append(a, std::string(65536, 'a'))), "ok: null");
  // Sent when session `a` has used up its budget, so it shows that the budget is counted for each
  // session.
  EXPECT_EQ(h.error_of(h.append(b, std::string(32000, 'b'))), "ok: null");
  // Finished first, although `a` was started first: ending one session must leave the other open
  // with its own byte count.
  auto rb = h.call("voice_realtime_finish", {{"sessionId", b}});
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ((*rb)["durationMs"], 1000);
  auto ra = h.call("voice_realtime_finish", {{"sessionId", a}});
  ASSERT_TRUE(ra) << ra.error().text();
  // 87 whole chunks make 5,701,632 bytes, so 58,368 of the 88th still fit. The total of 5,760,000
  // at 32 bytes per millisecond is 180000 ms; had the dropped audio been counted, the figure would
  // be higher.
  EXPECT_EQ((*ra)["durationMs"], 180000);
}

}  // namespace
}  // namespace tovik::voice
