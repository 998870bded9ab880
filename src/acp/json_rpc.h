// The JSON-RPC 2.0 line formats spoken with the agent's ACP adapter: the request and notification lines we write,
// the message record we read from each of its output lines, and the text an error answer becomes.
//
// One message per line, compact JSON, a single line feed at the end. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/result.h"

namespace tovik::acp {

// The "error" member of an answer. A null "data" counts as absent.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};
constexpr auto json_record(json::Tag<JsonRpcError>) {
  using R = JsonRpcError;
  return json::record<R>("JsonRpcError", json::field<&R::code>("code"), json::field<&R::message>("message"),
                         json::field<&R::data>("data"));
}

// A JSON-RPC id as the adapter wrote it: an integer (of either sign) or a string. Kept as the JSON value it was,
// so that an answer to one of the adapter's own requests carries it back unchanged.
struct RpcId {
  nlohmann::json value;
};

// One line of the adapter's output. Every member may be absent; null counts as absent. Read with the strict
// record reader: a repeated member, a member of another type, a fractional id or a bad "error" object makes the
// whole line unreadable. A line with both "method" and "id" is a request of the adapter, whose id may be any
// integer or a string; every other line with an id is an answer to one of ours, whose id must be an unsigned
// integer. Other members ("jsonrpc") are ignored.
struct IncomingMessage {
  std::optional<RpcId> id;
  std::optional<std::string> method;
  std::optional<nlohmann::json> params;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
};
constexpr auto json_record(json::Tag<IncomingMessage>) {
  using R = IncomingMessage;
  return json::record<R>("IncomingMessage", json::field<&R::id>("id"), json::field<&R::method>("method"),
                         json::field<&R::params>("params"), json::field<&R::result>("result"),
                         json::field<&R::error>("error"));
}

// Reads one trimmed output line. The error text carries the line and column of the fault.
Result<IncomingMessage> read_incoming_message(std::string_view line);

// A value read only to learn that it is there: it is checked as JSON and skipped, nothing is kept.
struct SkippedValue {};

// The shape of one output line without its params and result: what the reader needs to route it. It accepts and
// refuses exactly the lines read_incoming_message does, with the same error texts, building no JSON values for
// params and result.
struct MessageOutline {
  std::optional<RpcId> id;
  std::optional<std::string> method;
  std::optional<SkippedValue> params;
  std::optional<SkippedValue> result;
  std::optional<JsonRpcError> error;
};
constexpr auto json_record(json::Tag<MessageOutline>) {
  using R = MessageOutline;
  return json::record<R>("IncomingMessage", json::field<&R::id>("id"), json::field<&R::method>("method"),
                         json::field<&R::params>("params"), json::field<&R::result>("result"),
                         json::field<&R::error>("error"));
}
Result<MessageOutline> read_message_outline(std::string_view line);

// A request of the adapter: the line has both "method" and "id".
template <typename Message>
bool is_adapter_request(const Message& m) {
  return m.id && m.method;
}
// A notification: a "method" and no "id".
template <typename Message>
bool is_notification(const Message& m) {
  return !m.id && m.method;
}
// The id of an answer to one of our requests; only set once the line has been accepted.
template <typename Message>
std::uint64_t answer_id(const Message& m) {
  return m.id->value.template get<std::uint64_t>();
}

// {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":<params>} followed by "\n". Fails (the JSON writer's
// message) when params cannot be written, e.g. a string that is not valid UTF-8.
Result<std::string> request_line(std::uint64_t id, std::string_view method, const nlohmann::ordered_json& params);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}} followed by "\n": the error answer to a
// request of the adapter, with its id as the adapter sent it.
std::string error_answer_line(const RpcId& id, std::int64_t code, std::string_view message);
// The answer line to a request of the adapter with a result.
std::string result_answer_line(const RpcId& id, const nlohmann::ordered_json& result);
// The JSON-RPC error for a request whose method this client does not serve.
inline constexpr std::int64_t kMethodNotFoundCode = -32601;
inline constexpr std::string_view kMethodNotFoundMessage = "Method not found";

// {"jsonrpc":"2.0","method":<method>,"params":<params>} followed by "\n".
Result<std::string> notification_line(std::string_view method, const nlohmann::ordered_json& params);

// The details of an error answer taken from its data: a non-blank string (trimmed); else, for an object, the first
// non-blank string among "details", "detail", "message" and "error"; else the value's compact JSON text (members
// in ascending key order). None when absent, blank, or equal to the error's own message.
std::optional<std::string> acp_error_details(const JsonRpcError& error);

// "ACP error {code}: {message}", with ": {details}" appended when the data gives details.
std::string acp_adapter_error_text(const JsonRpcError& error);

}  // namespace tovik::acp

namespace tovik::json {
template <>
struct ValueReader<acp::RpcId> {
  static std::string expected() { return "an integer or a string"; }
  static Step start(acp::RpcId& out, Event& e) {
    switch (e.kind) {
      case EventKind::Int:
        out.value = e.integer;
        return Step::done();
      case EventKind::Uint:
        out.value = e.unsigned_integer;
        return Step::done();
      case EventKind::String:
        out.value = std::move(*e.text);
        return Step::done();
      default:
        return invalid_type(e, expected());
    }
  }
};
template <>
struct ValueReader<acp::SkippedValue> {
  static std::string expected() { return "any valid JSON value"; }
  static Step start(acp::SkippedValue&, Event& e) { return skip_value(e); }
};
template <>
struct ValueWriter<acp::SkippedValue> {
  static nlohmann::ordered_json write(const acp::SkippedValue&) { return nullptr; }
};
template <>
struct ValueWriter<acp::RpcId> {
  static nlohmann::ordered_json write(const acp::RpcId& id) {
    if (id.value.is_string()) return id.value.get<std::string>();
    if (id.value.is_number_unsigned()) return id.value.get<std::uint64_t>();
    return id.value.get<std::int64_t>();
  }
};
}  // namespace tovik::json
