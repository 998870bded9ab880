// The items of one adapter's event channel: its notifications, in the order it wrote them, and its end.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace tovik::acp {

namespace acp_event {
// A notification line of the adapter. params is null when the line had none; session_id is the string member
// "sessionId" of params when params is an object (an empty string included).
struct Notification {
  std::string method;
  nlohmann::json params;
  std::optional<std::string> session_id;
};
// The adapter's end as one of its two observers saw it: "stdout closed", or the exit watcher's reason.
struct Closed {
  std::string reason;
};
}  // namespace acp_event

using AcpEvent = std::variant<acp_event::Notification, acp_event::Closed>;

// The session id a notification carries: params["sessionId"] when params is an object and that member a string.
std::optional<std::string> session_id_of(const nlohmann::json& params);

}  // namespace tovik::acp
