/*
 * Finds or makes the host record of an agent and publishes its status. A status change goes
 * through set_agent_status, which stores it in the host and then has the event payload built and
 * sent. The stored value is the lasting one, and the event is only a notice of it.
 */
#include "agent_host/host.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "context/event_names.h"
#include "core/json_value.h"

namespace tovik::agent_host {

std::shared_ptr<AgentHost> new_agent_host() { return std::make_shared<AgentHost>(); }

rt::Task<std::shared_ptr<AgentHost>> agent_host_for(state::AppState& state, std::string agent_id) {
  {
    auto hosts = co_await state.agent_hosts.read();
    if (auto it = hosts->find(agent_id); it != hosts->end()) co_return it->second;
  }
  // The read guard ended with its block, so another caller may have added the host before this
  // lock is granted. The slot is therefore tested again; replacing a filled one would leave two
  // hosts for one agent.
  auto hosts = co_await state.agent_hosts.write();
  auto& slot = (*hosts)[std::move(agent_id)];
  if (!slot) slot = new_agent_host();
  co_return slot;
}

nlohmann::ordered_json agent_status_event(std::string_view agent_id, const AgentStatus& status) {
  nlohmann::ordered_json payload;
  payload["agentId"] = std::string(agent_id);
  payload["status"] = json::to_json(status);
  payload["port"] = nullptr;
  payload["url"] = nullptr;
  payload["error"] = nullptr;
  if (const auto* running = std::get_if<agent_status::Running>(&status)) {
    payload["port"] = running->port;
    payload["url"] = fmt::format("http://127.0.0.1:{}/", running->port);
  } else if (const auto* crashed = std::get_if<agent_status::Crashed>(&status)) {
    payload["error"] = crashed->message;
  }
  return payload;
}

void emit_agent_status(shell::Shell& shell, std::string_view agent_id, const AgentStatus& status) {
  // The try also covers building the payload, so a failure there does not reach the caller either.
  try {
    shell.emit(context::kAgentStatusEvent, agent_status_event(agent_id, status));
  } catch (const std::exception&) {
    // A status that cannot be sent is dropped; the stored status stands.
  }
}

rt::Task<void> set_agent_status(shell::Shell& shell, AgentHost& host, std::string_view agent_id, AgentStatus status) {
  {
    auto slot = co_await host.status.write();
    *slot = status;
  }
  emit_agent_status(shell, agent_id, status);
}

}  // namespace tovik::agent_host
