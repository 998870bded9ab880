#include "acp/session_updates.h"

#include <fmt/format.h>

#include "acp/client_slot.h"
#include "acp/status.h"
#include "context/event_names.h"
#include "core/log.h"

namespace tovik::acp {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib::commands";

// The update member when params has one (whatever its type), else params itself.
const nlohmann::json& update_view(const nlohmann::json& params) {
  if (params.is_object()) {
    auto it = params.find("update");
    if (it != params.end()) return *it;
  }
  return params;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

bool same_client(const std::weak_ptr<AcpClient>& own, const std::shared_ptr<AcpClient>& installed) {
  return installed && !own.owner_before(installed) && !installed.owner_before(own);
}

rt::Task<void> handle_close(shell::Shell& shell, state::AppState& state, const std::weak_ptr<AcpClient>& own,
                            const std::atomic<bool>& initializing, std::uint64_t stops_seen,
                            const acp_event::Closed& closed) {
  const std::string& reason = closed.reason;
  enum class Holds { nothing, own, other } holds;
  {
    auto slot = co_await state.acp_client.read();
    holds = !*slot ? Holds::nothing : same_client(own, *slot) ? Holds::own : Holds::other;
  }
  // A start that a stop has ended, or whose adapter the start itself ended, is not an end during start-up.
  if (initializing.load() && acp_stops_so_far(state) == stops_seen) {
    log::warn(kTarget, "ACP adapter closed during startup", {{"reason", reason}});
    // Named first: a temporary handed to a coroutine inside a co_await is destroyed twice by g++ 12.
    core::AcpStatus status = core::acp_status::Error{
        closed.message.empty() ? fmt::format("ACP adapter closed during startup: {}", reason) : closed.message};
    co_await set_acp_status(shell, state, std::move(status));
    co_return;
  }
  switch (holds) {
    case Holds::own: {
      log::warn(kTarget, "ACP adapter closed", {{"reason", reason}});
      {
        auto slot = co_await state.acp_client.write();
        if (same_client(own, *slot)) slot->reset();
      }
      core::AcpStatus status =
          core::acp_status::Error{closed.message.empty() ? fmt::format("adapter closed: {}", reason) : closed.message};
      co_await set_acp_status(shell, state, std::move(status));
      break;
    }
    case Holds::nothing:
      log::info(kTarget, "ACP adapter closed after intentional stop", {{"reason", reason}});
      break;
    case Holds::other:
      log::info(kTarget, "superseded ACP adapter closed", {{"reason", reason}});
      break;
  }
}

}  // namespace

std::string classify_session_update(const nlohmann::json& params) {
  const auto kind = string_member(update_view(params), "sessionUpdate");
  if (!kind) return "other";
  if (*kind == "agent_message_chunk" || *kind == "agent_thought_chunk" || *kind == "tool_call" || *kind == "plan")
    return *kind;
  if (*kind == "tool_call_update") return "tool_call";
  return "other";
}

std::string session_update_topic(std::string_view method, const nlohmann::json& params) {
  if (method == "session/update") return classify_session_update(params);
  if (method == "session/clarify" || method == "_session/clarify") return "clarification";
  if (method == "_session/turn_finished") return "turn_finished";
  if (method == "session/request_permission") return "permission_request";
  return "other";
}

std::optional<std::string> session_update_text(const nlohmann::json& params) {
  const auto& view = update_view(params);
  if (!view.is_object()) return std::nullopt;
  auto content = view.find("content");
  if (content == view.end()) return std::nullopt;
  if (content->is_array()) {
    std::string joined;
    for (const auto& element : *content) {
      if (auto text = string_member(element, "text")) joined += *text;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  if (content->is_object()) return string_member(*content, "text");
  return std::nullopt;
}

std::optional<std::string> session_update_tool_name(const nlohmann::json& params) {
  const auto& view = update_view(params);
  if (!view.is_object()) return std::nullopt;
  for (const char* key : {"title", "toolName", "name"}) {
    auto it = view.find(key);
    if (it == view.end()) continue;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> session_update_status(const nlohmann::json& params) {
  return string_member(update_view(params), "status");
}

nlohmann::ordered_json session_update_payload(const acp_event::Notification& n) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["method"] = n.method;
  out["rawJson"] = n.params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out["status"] = or_null(session_update_status(n.params));
  out["stopReason"] = or_null(string_member(n.params, "stopReason"));
  out["text"] = or_null(session_update_text(n.params));
  out["toolName"] = or_null(session_update_tool_name(n.params));
  out["type"] = session_update_topic(n.method, n.params);
  return out;
}

std::string session_update_event_name(const acp_event::Notification& n) {
  if (n.session_id) return context::kSessionUpdateEvent.with_id(*n.session_id);
  return std::string(context::kSessionUpdateEvent.text);
}

rt::Task<void> acp_event_pump(shell::Shell& shell, rt::mpsc::Receiver<AcpEvent> events,
                              std::shared_ptr<state::AppState> state, std::weak_ptr<AcpClient> own,
                              std::shared_ptr<std::atomic<bool>> initializing, std::uint64_t stops_seen) {
  std::shared_ptr<EventProgress> progress;
  if (auto client = own.lock()) progress = client->event_progress();
  // However the pump ends, a prompt's answer stops waiting for it.
  struct Ended {
    std::shared_ptr<EventProgress> progress;
    ~Ended() {
      if (progress) progress->ended();
    }
  } ended{progress};
  // Everything queued meanwhile is taken at once: one wake-up for a burst of notifications.
  for (auto batch = co_await events.recv_all(); !batch.empty(); batch = co_await events.recv_all()) {
    for (auto& event : batch) {
      if (auto* line = std::get_if<acp_event::NotificationLine>(&event)) {
        if (auto n = read_notification(*line)) shell.emit(session_update_event_name(*n), session_update_payload(*n));
        if (progress) progress->emitted();
        continue;
      }
      if (auto* n = std::get_if<acp_event::Notification>(&event)) {
        shell.emit(session_update_event_name(*n), session_update_payload(*n));
        if (progress) progress->emitted();
        continue;
      }
      const auto& closed = std::get<acp_event::Closed>(event);
      // The exit can be seen before the last notifications are read: those still come.
      if (!closed.final) continue;
      co_await handle_close(shell, *state, own, *initializing, stops_seen, closed);
      co_return;
    }
  }
}

}  // namespace tovik::acp
