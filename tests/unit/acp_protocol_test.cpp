// The pure parts of the chat client: error-answer texts, the splitting and reading of output lines, the request
// framing, and the session-update topics and fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/events.h"
#include "acp/json_rpc.h"
#include "acp/output_reader.h"
#include "acp/session_updates.h"
#include "core/text.h"

namespace tovik::acp {
namespace {

TEST(AcpErrorText, DetailsFromData) {
  struct Case {
    const char* data;  // JSON text; nullptr: absent
    const char* message;
    const char* expected;
  } cases[] = {
      {nullptr, "boom", "ACP error -32000: boom"},
      {R"("  trace  ")", "boom", "ACP error -32000: boom: trace"},
      {R"("boom")", "boom", "ACP error -32000: boom"},
      {R"("   ")", "boom", "ACP error -32000: boom"},
      {R"({"details":"  ","detail":"x","message":"y"})", "boom", "ACP error -32000: boom: x"},
      {R"({"error":"e","message":" m "})", "boom", "ACP error -32000: boom: m"},
      {R"({"code":7})", "boom", R"(ACP error -32000: boom: {"code":7})"},
      {R"({"z":1,"a":[1,2]})", "boom", R"(ACP error -32000: boom: {"a":[1,2],"z":1})"},
      {R"({})", "boom", "ACP error -32000: boom: {}"},
      {R"([1,"a"])", "boom", R"(ACP error -32000: boom: [1,"a"])"},
      {R"(12)", "boom", "ACP error -32000: boom: 12"},
      {R"({"detail":5})", "boom", R"(ACP error -32000: boom: {"detail":5})"},
      // Compared with the untrimmed message.
      {R"("boom")", "boom ", "ACP error -32000: boom : boom"},
  };
  for (const auto& c : cases) {
    JsonRpcError e{-32000, c.message,
                   c.data ? std::optional<nlohmann::json>(nlohmann::json::parse(c.data)) : std::nullopt};
    EXPECT_EQ(acp_adapter_error_text(e), c.expected) << (c.data ? c.data : "(absent)");
  }
}

TEST(AcpIncomingLine, AcceptsAndRejects) {
  struct Case {
    const char* line;
    bool readable;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})", true},
      {R"({})", true},
      {R"({"id":null,"method":"m"})", true},
      {R"({"id":1,"error":{"code":-1,"message":"m","data":null,"extra":true}})", true},
      {R"([3,"m"])", true},  // a record also reads as the array of its values
      {R"({"id":"7"})", false},
      {R"({"id":-1})", false},
      {R"({"id":1.5})", false},
      // A request of the adapter may carry any integer or a string as its id.
      {R"({"id":"7","method":"fs/read_text_file"})", true},
      {R"({"id":-1,"method":"m"})", true},
      {R"({"id":0,"method":"m","params":{}})", true},
      {R"({"id":1.5,"method":"m"})", false},
      {R"({"id":true,"method":"m"})", false},
      {R"({"id":[1],"method":"m"})", false},
      {R"({"id":1,"id":2})", false},
      {R"({"method":"a","method":"b"})", false},
      {R"({"id":1,"error":{"code":-1}})", false},
      {R"({"id":1,"error":{"code":"x","message":"m"}})", false},
      {R"({"method":5})", false},
      {R"("text")", false},
      {R"(5)", false},
      {R"(null)", false},
      {R"({"id":1} x)", false},
      {R"({"method":"m","params":{"a":[1,{"b":null}],"a":2}})", true},  // params are kept as they came
      {R"({"method":"m","params":{"a":[1,2})", false},
      {R"({"method":"m","params":1,"params":2})", false},
      {R"({"id":1,"result":"\ud800"})", false},
  };
  for (const auto& c : cases) {
    const auto message = read_incoming_message(c.line);
    EXPECT_EQ(message.has_value(), c.readable) << c.line;
    // The reader routes by the outline alone: it must accept and refuse the same lines, with the same texts.
    const auto outline = read_message_outline(c.line);
    EXPECT_EQ(outline.has_value(), message.has_value()) << c.line;
    if (!message && !outline) {
      EXPECT_EQ(outline.error().text(), message.error().text()) << c.line;
    }
  }
  auto bad = read_incoming_message(R"({"id":1,"id":2})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("duplicate field `id` at line 1 column"), std::string::npos) << bad.error().text();
}

TEST(AcpLineSplitter, LinesFromPiecesOfAnyLength) {
  const std::string big(1 << 20, 'x');
  // Fed in pieces that cut through line ends ("\r" and "\n" apart) and through a long line.
  std::string stream = "a\r\n\nb\r\r\n" + big + "\n" + "tail\r";
  LineSplitter lines;
  std::vector<std::string> got;
  std::string_view line;
  for (std::size_t at = 0, piece = 1; at < stream.size(); at += piece, piece = piece * 3 % 65537 + 1) {
    lines.feed(std::string_view(stream).substr(at, piece));
    while (lines.next(line)) got.emplace_back(line);
  }
  while (lines.rest(line)) got.emplace_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b\r", big, "tail"}));
}

TEST(AcpLines, BadLineExcerptKeepsTheFirstFourKilobytes) {
  const std::string x4095(4095, 'x');
  const std::string x4096(4096, 'x');
  struct Case {
    std::string line;
    std::string excerpt;
  } cases[] = {
      {"short", "short"},
      {x4096, x4096},
      {x4096 + "y", x4096 + "\u2026 (4097 bytes)"},
      // "é" (2 bytes) across the limit is left out whole; one that ends at the limit is kept.
      {x4095 + "\u00e9z", x4095 + "\u2026 (4098 bytes)"},
      {x4095.substr(1) + "\u00e9z", x4095.substr(1) + "\u00e9\u2026 (4097 bytes)"},
      // A 4-byte character that starts 3 bytes before the limit.
      {x4095.substr(2) + "\U0001F600" + x4096, x4095.substr(2) + "\u2026 (8193 bytes)"},
      {std::string(10 * 1024 * 1024, 'z'), std::string(4096, 'z') + "\u2026 (10485760 bytes)"},
  };
  for (const auto& c : cases) {
    const auto excerpt = bad_line_excerpt(c.line);
    EXPECT_EQ(excerpt, c.excerpt) << c.line.size();
    EXPECT_TRUE(core::valid_utf8(excerpt));
  }
}

TEST(AcpLines, RequestAndNotificationFraming) {
  nlohmann::ordered_json params = {{"sessionId", "s"}, {"b", 1}, {"a", nullptr}};
  EXPECT_EQ(*request_line(3, "_session/status", params),
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"_session/"
            "status\",\"params\":{\"sessionId\":\"s\",\"b\":1,\"a\":null}}\n");
  EXPECT_EQ(*notification_line("session/cancel", {{"sessionId", "s"}}),
            "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s\"}}\n");
  EXPECT_FALSE(request_line(1, "m", nlohmann::ordered_json(std::string("\xff"))));
  // The answer to a request of the adapter carries its id back as it came: a number or a string.
  for (const char* id : {"3", "-1", "18446744073709551615", R"("req-\u00e9")"}) {
    auto message = read_incoming_message(fmt::format(R"({{"id":{},"method":"m"}})", id));
    ASSERT_TRUE(message) << id;
    EXPECT_EQ(nlohmann::json::parse(error_answer_line(*message->id, kMethodNotFoundCode, kMethodNotFoundMessage)),
              nlohmann::json::parse(fmt::format(
                  R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found"}}}})", id)))
        << id;
  }
}

TEST(AcpSessionUpdate, TopicsAndFields) {
  struct Case {
    const char* method;
    const char* params;  // nullptr: none
    const char* type;
    const char* text;  // nullptr: null
    const char* tool;
    const char* status;
    const char* stop;
  } cases[] = {
      {"session/update",
       R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","title":"Read","status":"done"}})", "tool_call",
       nullptr, "Read", "done", nullptr},
      {"session/update", R"({"update":"x","sessionUpdate":"plan","status":"s"})", "other", nullptr, nullptr, nullptr,
       nullptr},
      {"session/update",
       R"({"update":{"sessionUpdate":"agent_message_chunk","content":[{"text":"a"},{},{"text":"b"},{"text":3}]}})",
       "agent_message_chunk", "ab", nullptr, nullptr, nullptr},
      {"session/update", R"({"update":{"sessionUpdate":"agent_thought_chunk","content":[]}})", "agent_thought_chunk",
       nullptr, nullptr, nullptr, nullptr},
      {"session/update", R"({"update":{"content":{"text":""}}})", "other", "", nullptr, nullptr, nullptr},
      {"session/update", R"({"sessionUpdate":"plan","content":{"text":5}})", "plan", nullptr, nullptr, nullptr,
       nullptr},
      {"session/update", R"({"sessionUpdate":"tool_call","title":1,"toolName":"t"})", "tool_call", nullptr, nullptr,
       nullptr, nullptr},
      {"session/update", R"({"sessionUpdate":"Plan","toolName":"t","name":"n"})", "other", nullptr, "t", nullptr,
       nullptr},
      {"session/update", nullptr, "other", nullptr, nullptr, nullptr, nullptr},
      {"_session/turn_finished", R"({"sessionId":"s","stopReason":"end_turn","update":{"stopReason":"x"}})",
       "turn_finished", nullptr, nullptr, nullptr, "end_turn"},
      {"session/clarify", R"({})", "clarification", nullptr, nullptr, nullptr, nullptr},
      {"_session/clarify", R"([1])", "clarification", nullptr, nullptr, nullptr, nullptr},
      {"session/other", R"({"status":"ok"})", "other", nullptr, nullptr, "ok", nullptr},
  };
  auto text_or_null = [](const char* s) { return s ? nlohmann::ordered_json(s) : nlohmann::ordered_json(nullptr); };
  for (const auto& c : cases) {
    acp_event::Notification n{c.method, c.params ? nlohmann::json::parse(c.params) : nlohmann::json(nullptr),
                              std::nullopt};
    auto payload = session_update_payload(n);
    EXPECT_EQ(payload["type"], c.type) << c.method << " " << (c.params ? c.params : "-");
    EXPECT_EQ(payload["text"], text_or_null(c.text)) << (c.params ? c.params : "-");
    EXPECT_EQ(payload["toolName"], text_or_null(c.tool)) << (c.params ? c.params : "-");
    EXPECT_EQ(payload["status"], text_or_null(c.status)) << (c.params ? c.params : "-");
    EXPECT_EQ(payload["stopReason"], text_or_null(c.stop)) << (c.params ? c.params : "-");
  }
}

TEST(AcpSessionUpdate, PayloadOrderRawJsonAndEventName) {
  acp_event::Notification n{"session/update", nlohmann::json::parse(R"({"update":{"b":1,"a":2},"sessionId":"s1"})"),
                            "s1"};
  auto payload = session_update_payload(n);
  EXPECT_EQ(
      payload.dump(),
      R"({"method":"session/update","rawJson":"{\"sessionId\":\"s1\",\"update\":{\"a\":2,\"b\":1}}","status":null,)"
      R"("stopReason":null,"text":null,"toolName":null,"type":"other"})");
  EXPECT_EQ(session_update_event_name(n), "acp:session-update:s1");
  n.session_id = "";
  EXPECT_EQ(session_update_event_name(n), "acp:session-update:");
  n.session_id.reset();
  EXPECT_EQ(session_update_event_name(n), "acp:session-update");
  EXPECT_EQ(session_update_payload({"m", nlohmann::json(nullptr), std::nullopt})["rawJson"], "null");

  EXPECT_EQ(session_id_of(nlohmann::json::parse(R"({"sessionId":""})")), std::optional<std::string>(""));
  EXPECT_EQ(session_id_of(nlohmann::json::parse(R"({"sessionId":5})")), std::nullopt);
  EXPECT_EQ(session_id_of(nlohmann::json::parse(R"(["sessionId"])")), std::nullopt);
}

}  // namespace
}  // namespace tovik::acp
