// A long event in pieces, run through the page's own bridge script in a JavaScript engine: the listener receives
// exactly what the same event sent as one script gives it.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "shell/bridge_script.h"
#include "shell/event_delivery.h"

namespace tovik::shell {
namespace {

using Json = nlohmann::ordered_json;

// A page with the bridge script and one listener of "e" that writes down each payload as JSON text.
class Page {
 public:
  // before: a script run ahead of the bridge script.
  explicit Page(const std::string& before = "") : context_(jsc_context_new()) {
    run(R"JS(
      var window = globalThis;
      window.top = window;
      window.webkit = { messageHandlers: { tovik: { postMessage: () => Promise.resolve('{"ok":null}') } } };
    )JS");
    if (!before.empty()) run(before);
    run(bridge_script("key"));
    run(R"JS(
      var received = [];
      window.__TOVIK_IPC__.listen("e", (e) => received.push(JSON.stringify(e.payload)));
    )JS");
  }
  ~Page() { g_object_unref(context_); }

  // Runs the script; answers its value as text.
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.data(), static_cast<gssize>(script.size()));
    char* text = jsc_value_to_string(value);
    std::string out(text ? text : "");
    g_free(text);
    g_object_unref(value);
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << jsc_exception_report(e) << "\nin a script of " << script.size()
                    << " bytes: " << script.substr(0, 200);
      jsc_context_clear_exception(context_);
    }
    return out;
  }

  std::vector<std::string> received() {
    JSCValue* list = jsc_context_evaluate(context_, "received.splice(0)", -1);
    std::vector<std::string> out;
    JSCValue* length = jsc_value_object_get_property(list, "length");
    const int n = jsc_value_to_int32(length);
    g_object_unref(length);
    for (int i = 0; i < n; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
      char* text = jsc_value_to_string(item);
      out.emplace_back(text);
      g_free(text);
      g_object_unref(item);
    }
    g_object_unref(list);
    return out;
  }

 private:
  JSCContext* context_;
};

// Every kind of character a JSON text escapes or writes in more than one byte.
std::string awkward_text(std::size_t at_least) {
  const std::string unit = std::string("plain \"quoted\" back\\slash\nline\ttab\r\x01\x1f", 38) + std::string(1, '\0') +
                           " caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 </script> ";
  std::string text;
  while (text.size() < at_least) text += unit;
  return text;
}

// An agent's message chunk as the chat sends it: its text, and the record it came in, which quotes the text.
Json chunk_payload(const std::string& text) {
  Json params = {
      {"sessionId", "s-1"},
      {"update", {{"content", {{"text", text}, {"type", "text"}}}, {"sessionUpdate", "agent_message_chunk"}}}};
  Json payload = Json::object();
  payload["method"] = "session/update";
  payload["rawJson"] = params.dump(-1, ' ', false, Json::error_handler_t::replace);
  payload["status"] = nullptr;
  payload["text"] = text;
  payload["type"] = "agent_message_chunk";
  return payload;
}

std::size_t total_size(const std::vector<std::string>& scripts) {
  std::size_t n = 0;
  for (const auto& s : scripts) n += s.size();
  return n;
}

template <typename J>
void expect_as_dump(const J& value) {
  EXPECT_EQ(json::compact_text(value), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Scripts are made of compact JSON text written into room made up front: the same text as the library's own compact
// dump, for every kind of value and for text the dump must escape or replace.
TEST(EventDelivery, CompactTextIsTheCompactDump) {
  std::string markdown;
  while (markdown.size() < 1'000'000) markdown += "## A \"title\"\n\n```sh\necho \\ \"$HOME\"\t\x01\n```\n\n";
  const std::string not_utf8 = "caf\xc3\xa9 \xff\xfe end \xe2\x82";
  static const char every_escape[] = "q\" b\\ n\n r\r t\t \x00 \x1f \x7f \xe2\x80\xa8 \xf0\x9f\x98\x80";
  const struct Case {
    const char* name;
    nlohmann::ordered_json value;
  } cases[] = {
      {"null, booleans and numbers", {nullptr, true, false, 0, -42, 18446744073709551615ull, 1.5, -0.25e-7}},
      {"numbers at their edges",
       {9, 10, -9, -10, 99999, 100000, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(), 1.0, -0.0, 1e300, -1.7976931348623157e308, 5e-324, 123456.789,
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}},
      {"scalars nested in objects and arrays",
       {{"a", {{"b", {1, {true, nullptr, {false}}, -3.5}}}},
        {"c", nlohmann::ordered_json::array({nullptr, nlohmann::ordered_json::array({nullptr})})}}},
      {"empty containers", {nlohmann::ordered_json::object(), nlohmann::ordered_json::array(), ""}},
      {"text with every escape", std::string(every_escape, sizeof every_escape - 1)},
      {"text that is not UTF-8", not_utf8},
      {"a megabyte of Markdown deep in a record",
       {{"method", "session/update"},
        {"params", {{"update", {{"content", {{"text", markdown}, {"type", "text"}}}}}, {"sessionId", "s-1"}}}}},
      {"many short entries", nlohmann::ordered_json(std::vector<std::string>(2000, "x\"y"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_as_dump(c.value);
    expect_as_dump(nlohmann::json(c.value));  // the other object kind, keys in their sorted order
  }
}

// The room made for the text is about the text's size: room of a fixed size for every number held a list of a
// million one-digit numbers in twelve times its text.
TEST(EventDelivery, CompactTextTakesRoomNearItsSize) {
  const struct Case {
    const char* name;
    nlohmann::ordered_json value;
  } cases[] = {
      {"a million one-digit numbers", nlohmann::ordered_json(std::vector<int>(1'000'000, 7))},
      {"booleans and nulls",
       {{"update", {{"flags", std::vector<bool>(100'000, true)}, {"off", std::vector<bool>(100'000, false)}}},
        {"none", std::vector<std::nullptr_t>(100'000, nullptr)}}},
      {"numbers of every length",
       [] {
         nlohmann::ordered_json a = nlohmann::ordered_json::array();
         for (std::int64_t n = 1; n > 0 && n < std::numeric_limits<std::int64_t>::max() / 10; n *= 10)
           for (int i = 0; i < 10'000; ++i) a.push_back(i % 2 ? n : -n);
         for (int i = 0; i < 10'000; ++i) a.push_back(i * 0.37);
         return a;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = json::compact_text(c.value);
    EXPECT_EQ(text, c.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_LE(text.capacity(), text.size() + text.size() / 5);
  }
}

TEST(EventDelivery, ALongEventInPiecesReachesTheListenerAsOneScriptWould) {
  Json many = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back({{"name", "entry " + std::to_string(i)}, {"note", awkward_text(40)}});
  Json nested = {{"outer", {{"list", {1, awkward_text(3000), nullptr}}, {"again", awkward_text(2000)}}}};
  struct Case {
    const char* name;
    Json payload;
  } cases[] = {
      {"a chunk with its record", chunk_payload(awkward_text(5000))},
      {"a payload that is one long string", Json(awkward_text(3000))},
      {"long strings deep in objects and arrays", nested},
      {"many short strings", many},
      {"text that is not UTF-8", Json(std::string(900, 'a') + "\xff\xfe" + std::string(900, '\xc3'))},
      {"a short event", Json{{"n", 1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    page.run(event_script("e", c.payload));
    const auto whole = page.received();
    ASSERT_EQ(whole.size(), 1u);
    const auto scripts = event_scripts("e", c.payload, 256);
    for (const auto& s : scripts) page.run(s);
    EXPECT_EQ(page.received(), whole);
    if (event_script("e", c.payload).size() > 300) {
      EXPECT_GT(scripts.size(), 2u);
    }
    for (std::size_t i = 0; i + 1 < scripts.size(); ++i) EXPECT_LE(scripts[i].size(), 256u + 64u);
  }
}

TEST(EventDelivery, AChunksTextTravelsOnce) {
  const Json payload = chunk_payload(awkward_text(200'000));
  const std::size_t whole = event_script("e", payload).size();
  const auto scripts = event_scripts("e", payload, 16 * 1024);
  // The text's JSON text is about 44 % of the whole event (it is there twice, once quoted again): in pieces, it
  // goes once.
  EXPECT_LT(total_size(scripts), whole * 6 / 10);
  Page page;
  page.run(event_script("e", payload));
  const auto expected = page.received();
  for (const auto& s : scripts) page.run(s);
  EXPECT_EQ(page.received(), expected);
}

// A listener that reads only the chunk's text never pays for its record, which quotes the whole text again; one that
// reads the record gets it as one script gives it, made once however often it is read or copied.
TEST(EventDelivery, AChunksRecordIsMadeOnlyWhenRead) {
  const Json payload = chunk_payload(awkward_text(20'000));
  const std::string record = payload["rawJson"].get<std::string>();
  // Counts the JSON texts made of long strings (the record is the text written as JSON, within its record).
  Page page(R"JS(
    var longStringified = 0;
    const stringify = JSON.stringify;
    JSON.stringify = (v, ...rest) => {
      if (typeof v === "string" && v.length > 10000) longStringified++;
      return stringify(v, ...rest);
    };
  )JS");
  page.run(R"JS(
    var kept = [];
    window.__TOVIK_IPC__.listen("f", (e) => kept.push(e.payload));
  )JS");
  for (const auto& s : event_scripts("f", payload, 4096)) page.run(s);
  ASSERT_EQ(page.run("kept.length"), "1");
  EXPECT_EQ(page.run("kept[0].text.length > 10000 && kept[0].type"), "agent_message_chunk");
  EXPECT_EQ(page.run("longStringified"), "0");

  // A copy made field by field, as the chat joins chunks, carries the record unmade.
  page.run("var copy = Object.defineProperties({}, Object.getOwnPropertyDescriptors(kept[0]));");
  EXPECT_EQ(page.run("longStringified"), "0");
  Json seen = Json::parse(page.run("JSON.stringify([copy.rawJson, kept[0].rawJson, kept[0].rawJson])"));
  EXPECT_EQ(seen, Json::array({record, record, record}));
  EXPECT_EQ(page.run("longStringified"), "1");
  EXPECT_EQ(page.run("Object.keys(kept[0]).join()"), "method,rawJson,status,text,type");
  EXPECT_EQ(page.run("kept[0].rawJson = 'replaced'; copy.rawJson === kept[0].rawJson ? 'shared' : kept[0].rawJson"),
            "replaced");
  EXPECT_EQ(Json::parse(page.run("JSON.stringify(kept[0].text)")), payload["text"]);
}

// A long text is given to the listener with the pieces it came in, so that the page can read it a piece at a time
// without making the whole string; a text that came whole has none.
TEST(EventDelivery, ALongTextKeepsThePiecesItCameIn) {
  const Json payload = chunk_payload(awkward_text(20'000));
  Page page;
  page.run(R"JS(
    var kept = [];
    window.__TOVIK_IPC__.listen("f", (e) => kept.push(e.payload));
    var piecesOf = (o) => o[Symbol.for("tovik:pieces")];
  )JS");
  for (const auto& s : event_scripts("f", payload, 4096)) page.run(s);
  page.run(event_script("f", chunk_payload("short")));
  ASSERT_EQ(page.run("kept.length"), "2");
  EXPECT_EQ(page.run("String(piecesOf(kept[0]).text.length > 4 && piecesOf(kept[0]).text.join('') === kept[0].text)"),
            "true");
  EXPECT_EQ(Json::parse(page.run("JSON.stringify(kept[0].text)")), payload["text"]);
  EXPECT_EQ(page.run("String(piecesOf(kept[1]))"), "undefined");
}

TEST(EventDelivery, EventsFollowOneAnotherWhateverTheirSize) {
  Page page;
  std::vector<std::string> expected;
  for (const auto& payload : {chunk_payload(awkward_text(3000)), Json{{"n", 2}}, chunk_payload(awkward_text(900))}) {
    page.run(event_script("e", payload));
    expected.push_back(page.received().at(0));
  }
  for (const auto& payload : {chunk_payload(awkward_text(3000)), Json{{"n", 2}}, chunk_payload(awkward_text(900))}) {
    for (const auto& s : event_scripts("e", payload, 512)) page.run(s);
  }
  EXPECT_EQ(page.received(), expected);
}

// The shell sends a page its events as soon as it counts the page as listening, which can be before the page has
// the answer to its subscription: the handler takes them. A refused subscription leaves no handler behind.
TEST(EventDelivery, AHandlerTakesEventsSentBeforeItsSubscriptionIsAnswered) {
  JSCContext* context = jsc_context_new();
  auto run = [context](const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
    char* text = jsc_value_to_string(value);
    std::string out(text ? text : "");
    g_free(text);
    g_object_unref(value);
    if (JSCException* e = jsc_context_get_exception(context)) {
      ADD_FAILURE() << jsc_exception_report(e);
      jsc_context_clear_exception(context);
    }
    return out;
  };
  run(R"JS(
    var window = globalThis;
    window.top = window;
    var answers = [];  // the page's calls, answered when the test says
    window.webkit = { messageHandlers: { tovik: { postMessage: () => new Promise((done) => answers.push(done)) } } };
  )JS");
  run(bridge_script("key"));
  run(R"JS(
    var received = [], refused = "";
    window.__TOVIK_IPC__.listen("e", (e) => received.push("e " + e.payload));
    window.__TOVIK_IPC__.listen("f", (e) => received.push("f " + e.payload)).catch((err) => { refused = err; });
  )JS");
  run(event_script("e", 1));
  EXPECT_EQ(run("received.join()"), "e 1");

  run(R"JS(answers[0]('{"ok":1}'); answers[1]('{"err":"not allowed"}');)JS");
  run(event_script("e", 2));
  run(event_script("f", 3));
  EXPECT_EQ(run("received.join()"), "e 1,e 2");
  EXPECT_EQ(run("refused"), "not allowed");
  g_object_unref(context);
}

}  // namespace
}  // namespace tovik::shell
