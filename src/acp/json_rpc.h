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

// One line of the adapter's output. Every member may be absent; null counts as absent. Read with the strict
// record reader: a repeated member, a member of another type, a negative or fractional id or a bad "error" object
// makes the whole line unreadable. Other members ("jsonrpc") are ignored.
struct IncomingMessage {
  std::optional<std::uint64_t> id;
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

// {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":<params>} followed by "\n". Fails (the JSON writer's
// message) when params cannot be written, e.g. a string that is not valid UTF-8.
Result<std::string> request_line(std::uint64_t id, std::string_view method, const nlohmann::ordered_json& params);
// {"jsonrpc":"2.0","method":<method>,"params":<params>} followed by "\n".
Result<std::string> notification_line(std::string_view method, const nlohmann::ordered_json& params);

// The details of an error answer taken from its data: a non-blank string (trimmed); else, for an object, the first
// non-blank string among "details", "detail", "message" and "error"; else the value's compact JSON text (members
// in ascending key order). None when absent, blank, or equal to the error's own message.
std::optional<std::string> acp_error_details(const JsonRpcError& error);

// "ACP error {code}: {message}", with ": {details}" appended when the data gives details.
std::string acp_adapter_error_text(const JsonRpcError& error);

}  // namespace tovik::acp
