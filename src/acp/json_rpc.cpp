/*
 * Turns lines of adapter text into typed JSON-RPC messages, builds the lines sent back, and words
 * an adapter's error for the user. Both readers parse first and then pass through one shared id
 * check. The builders fill an ordered object, so members are written in the order they are
 * assigned, and end the line with the newline that separates messages. Nothing is kept between
 * calls.
 */
#include "acp/json_rpc.h"

#include <fmt/format.h>

#include "core/json_text.h"
#include "core/text.h"

namespace tovik::acp {
namespace {

// Compact text with object members in ascending key order (nlohmann::json keeps its objects sorted).
std::string compact_sorted(const nlohmann::json& value) { return json::compact_text(value); }

// dump() throws on a string that is not valid UTF-8; the catch turns that into a failed Result, so
// a caller's bad params yield no line at all.
Result<std::string> finish_line(nlohmann::ordered_json message) {
  try {
    std::string line = message.dump();
    line.push_back('\n');
    return line;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::optional<std::string> non_blank(std::string_view text) {
  const auto trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

namespace {

// Our own requests are numbered from 1 up: an answer with any other kind of id cannot be one of theirs.
template <typename Message>
Result<Message> with_answer_id_checked(Message message) {
  // An id without a method marks an answer; a message with a method keeps whatever id it came
  // with. An answer with id "7" fails as "invalid type: string `7`, expected u64", and one with -1
  // fails as an integer.
  if (message.id && !message.method && !message.id->value.is_number_unsigned())
    return fail(
        "invalid type: {} `{}`, expected u64", message.id->value.is_string() ? "string" : "integer",
        message.id->value.is_string() ? message.id->value.template get<std::string>() : message.id->value.dump());
  return message;
}

}  // namespace

Result<IncomingMessage> read_incoming_message(std::string_view line) {
  return with_answer_id_checked(TRY(json::read_json<IncomingMessage>(line)));
}

Result<MessageOutline> read_message_outline(std::string_view line) {
  return with_answer_id_checked(TRY(json::read_json<MessageOutline>(line)));
}

namespace {

std::string answer_line(const RpcId& id, const char* key, nlohmann::ordered_json value) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["jsonrpc"] = "2.0";
  // The id goes back as the JSON value it was read as, so a string id stays a string.
  answer["id"] = id.value;
  answer[key] = std::move(value);
  // The id was read from valid UTF-8 and the rest is ours: nothing here can fail to be written.
  std::string line = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

}  // namespace

std::string error_answer_line(const RpcId& id, std::int64_t code, std::string_view message) {
  return answer_line(id, "error", {{"code", code}, {"message", std::string(message)}});
}

std::string result_answer_line(const RpcId& id, const nlohmann::ordered_json& result) {
  return answer_line(id, "result", result);
}

Result<std::string> request_line(std::uint64_t id, std::string_view method, const nlohmann::ordered_json& params) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = params;
  return finish_line(std::move(message));
}

Result<std::string> notification_line(std::string_view method, const nlohmann::ordered_json& params) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = params;
  return finish_line(std::move(message));
}

// A string is used as it is; an object is searched in the order of the keys below, passing over
// blank or non-string members. {"details": " ", "message": "no key"} gives "no key".
std::optional<std::string> acp_error_details(const JsonRpcError& error) {
  if (!error.data) return std::nullopt;
  const nlohmann::json& data = *error.data;
  std::optional<std::string> details;
  bool found = false;
  if (data.is_string()) {
    details = non_blank(data.get_ref<const std::string&>());
    // Set even for a blank string, which then means no details instead of falling through to its
    // quoted JSON text.
    found = true;
  } else if (data.is_object() && !data.empty()) {
    for (const char* key : {"details", "detail", "message", "error"}) {
      auto it = data.find(key);
      if (it == data.end() || !it->is_string()) continue;
      if (auto text = non_blank(it->get_ref<const std::string&>())) {
        details = std::move(text);
        found = true;
        break;
      }
    }
  }
  // Reached by arrays, numbers, empty objects and objects without a usable key: the whole data is
  // shown.
  if (!found) details = non_blank(compact_sorted(data));
  // Details that only repeat the message are dropped, or acp_adapter_error_text would print it
  // twice.
  if (details && *details == error.message) return std::nullopt;
  return details;
}

std::string acp_adapter_error_text(const JsonRpcError& error) {
  if (auto details = acp_error_details(error))
    return fmt::format("ACP error {}: {}: {}", error.code, error.message, *details);
  return fmt::format("ACP error {}: {}", error.code, error.message);
}

}  // namespace tovik::acp
