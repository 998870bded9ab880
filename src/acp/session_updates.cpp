#include "acp/session_updates.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "acp/client_slot.h"
#include "acp/status.h"
#include "context/event_names.h"
#include "core/json_text.h"
#include "core/log.h"
#include "platform/memory.h"

namespace tovik::acp {
namespace {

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
  out["rawJson"] = json::compact_text(n.params);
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

namespace {

// A batch of updates that carried at least this much on to the page leaves as much free in the heap, and more in
// the copies made to pass it on. Once no such batch has come for a while, that memory goes back to the system.
constexpr std::size_t kLargeBatch = std::size_t{1} << 20;
constexpr auto kGiveBackAfter = std::chrono::seconds(2);

rt::Task<void> give_back_after_large_batch(std::shared_ptr<std::atomic<std::uint64_t>> large, std::uint64_t seen) {
  co_await rt::sleep_for(kGiveBackAfter);
  if (large->load() != seen) co_return;  // a later large batch gives it back after itself
  co_await rt::run_blocking([] { platform::give_back_free_memory(); });
}

}  // namespace

rt::Task<void> acp_event_pump(shell::Shell& shell, rt::mpsc::Receiver<AcpEvent> events,
                              std::shared_ptr<state::AppState> state, std::shared_ptr<AdapterLife> life,
                              std::shared_ptr<EventProgress> progress) {
  // However the pump ends, a prompt's answer stops waiting for it.
  struct Ended {
    std::shared_ptr<EventProgress> progress;
    ~Ended() {
      if (progress) progress->ended();
    }
  } ended{progress};
  auto large = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Everything queued meanwhile is taken at once: one wake-up for a burst of notifications.
  for (auto batch = co_await events.recv_all(); !batch.empty(); batch = co_await events.recv_all()) {
    if (progress) progress->working(true);
    std::size_t passed = 0;
    for (const auto& event : batch) {
      if (const auto* line = std::get_if<acp_event::NotificationLine>(&event)) passed += line->line.size();
    }
    if (passed >= kLargeBatch) {
      rt::spawn(co_await boost::asio::this_coro::executor, give_back_after_large_batch(large, ++*large));
    }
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
      std::string sentence = closed.message.empty() ? fmt::format("adapter closed: {}", closed.reason) : closed.message;
      co_await end_chat_agent(shell, *state, life, std::move(sentence), EndCause::gone);
      co_return;
    }
    if (progress) progress->working(false);
  }
}

}  // namespace tovik::acp
