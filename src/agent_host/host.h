// The runtime record of one installed agent's backend, the map of them in AppState, and the agent's status with
// its "agent:status" event.
//
// One AgentHost per agent id, created on the first lookup and kept until the application exits (its restart
// history with it). Lock order inside a host: op_lock, then child, then status; restarts is taken alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "children/stop_child.h"
#include "core/async_mutex.h"
#include "core/async_slot.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::agent_host {

// The status of one agent. There is no error kind: every failure is reported as crashed.
namespace agent_status {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Running {
  std::uint16_t port = 0;
  friend bool operator==(const Running&, const Running&) = default;
};
struct Crashed {
  std::string message;
  friend bool operator==(const Crashed&, const Crashed&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
constexpr auto json_record(json::Tag<Idle>) { return json::record<Idle>("idle"); }
constexpr auto json_record(json::Tag<Starting>) { return json::record<Starting>("starting"); }
constexpr auto json_record(json::Tag<Running>) {
  return json::record<Running>("running", json::field<&Running::port>("port"));
}
constexpr auto json_record(json::Tag<Crashed>) {
  return json::record<Crashed>("crashed", json::field<&Crashed::message>("message"));
}
constexpr auto json_record(json::Tag<Stopped>) { return json::record<Stopped>("stopped"); }
}  // namespace agent_status
using AgentStatus = std::variant<agent_status::Idle, agent_status::Starting, agent_status::Running,
                                 agent_status::Crashed, agent_status::Stopped>;

class AgentHost {
 public:
  // The backend while one is meant to run. The start fills it; the stop, the death watcher (on an exit) and the
  // health probe (when it gives up) empty it.
  children::ChildSlot child;
  // The status last published for the agent.
  rt::RwSlot<AgentStatus> status{agent_status::Idle{}};
  // Held by a start and by a stop for their whole run.
  rt::AsyncMutex op_lock;
  // When each automatic restart was let through; only the auto-restart reads and writes it.
  rt::RwSlot<std::vector<std::chrono::steady_clock::time_point>> restarts;
};

// A new host: no child, idle, no restarts.
std::shared_ptr<AgentHost> new_agent_host();

// The host of the id, made under the map's write lock when the id is not there yet. Never fails.
rt::Task<std::shared_ptr<AgentHost>> agent_host_for(state::AppState& state, std::string agent_id);

// The payload of "agent:status": {"agentId", "status", "port", "url", "error"}, always all five, in that order;
// port and url only when running, error only when crashed, else null.
nlohmann::ordered_json agent_status_event(std::string_view agent_id, const AgentStatus& status);

// Sends "agent:status" for the agent to every window. A failure is dropped.
void emit_agent_status(shell::Shell& shell, std::string_view agent_id, const AgentStatus& status);

// Stores the status under the host's status lock, releases it, then emits it.
rt::Task<void> set_agent_status(shell::Shell& shell, AgentHost& host, std::string_view agent_id, AgentStatus status);

}  // namespace tovik::agent_host
