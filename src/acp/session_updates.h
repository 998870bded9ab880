// The adapter's notifications as page events, and the adapter's end as seen by its event pump.
//
// Every notification becomes exactly one event, "acp:session-update:{sessionId}" when it carries a session id and
// "acp:session-update" otherwise, with a flat payload the page reads without knowing the agent's protocol:
// {"method","rawJson","status","stopReason","text","toolName","type"} (absent values are null).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/client.h"
#include "acp/events.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::acp {

// The topic of a "session/update" notification from its update's "sessionUpdate": "agent_message_chunk",
// "agent_thought_chunk", "tool_call" (also for "tool_call_update"), "plan", else "other".
std::string classify_session_update(const nlohmann::json& params);
// The topic of any notification by its method; a permission request of the adapter (answered at once) is told as
// "permission_request".
std::string session_update_topic(std::string_view method, const nlohmann::json& params);
// The update's content text: the joined "text" strings of a content array (none when that join is empty), or the
// "text" string of a content object.
std::optional<std::string> session_update_text(const nlohmann::json& params);
// The first present of the update's "title", "toolName" and "name", when it is a string.
std::optional<std::string> session_update_tool_name(const nlohmann::json& params);
// The update's "status" string.
std::optional<std::string> session_update_status(const nlohmann::json& params);

// The payload of a notification's event, and the event's name.
nlohmann::ordered_json session_update_payload(const acp_event::Notification& n);
std::string session_update_event_name(const acp_event::Notification& n);

// One per adapter, started right after the adapter is spawned: forwards every notification as its event, and on the
// adapter's first final Closed (which comes after every notification read, or when the adapter has exited and its
// output stays open past the grace) ends the adapter as gone (end_chat_agent): an adapter that was installed or in
// its handshake leaves the error status with the Closed's sentence; one that a stop or a newer start had taken out
// of the slot leaves the status alone. progress, when given, counts what is emitted. shell must outlive the task.
rt::Task<void> acp_event_pump(shell::Shell& shell, rt::mpsc::Receiver<AcpEvent> events,
                              std::shared_ptr<state::AppState> state, std::shared_ptr<AdapterLife> life,
                              std::shared_ptr<EventProgress> progress = nullptr);

}  // namespace tovik::acp
