// One gate per agent id between the component operations on that agent (install, update, roll back, uninstall)
// and every other start, stop or restart of it.
//
// An operation holds its agent's gate alone from before its first look at the registry until its answer, its own
// stop and start of the agent included; a start, stop or restart asked for from elsewhere (the page's commands,
// the sign-in, the bridge switch) holds it shared for its whole run. So a start that arrives while an operation
// runs waits for the operation's end and then finds the version the operation left, and an operation waits for
// the starts and stops under way. First come, first served: starts that arrive after an operation began to wait
// wait behind it. Operations on other agents do not hold it back.
//
// Lock order: the install lock, then the gate, then the agent's own locks (its host's operation lock, the
// sales-agent lock). A holder of the gate never asks for it again: the operations' own stops and starts, and the
// starts inside a shared hold, go past it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/async_rwlock.h"
#include "core/runtime.h"

namespace tovik::state {

class AgentGates {
 public:
  // Held by a component operation on the agent for its whole run. Waits for the holders before it.
  rt::Task<rt::AsyncRwLock::WriteGuard> operation(std::string agent_id);
  // Held by a start, stop or restart from outside an operation. Waits while an operation holds or awaits the gate.
  // Made for agents there can be operations on only (see the agent commands): a gate lives as long as the process.
  rt::Task<rt::AsyncRwLock::ReadGuard> passage(std::string agent_id);
  // The same when the agent has a gate already; none, and no gate made, otherwise.
  rt::Task<std::optional<rt::AsyncRwLock::ReadGuard>> passage_if_made(std::string agent_id);
  // Whether the agent has a gate.
  bool has_gate(const std::string& agent_id);
  // The gate alone, at once, when nobody holds it or waits for it (tests hold it to make a start wait).
  std::optional<rt::AsyncRwLock::WriteGuard> try_operation(const std::string& agent_id);
  // How many wait at the agent's gate now.
  std::size_t waiting(const std::string& agent_id);

 private:
  std::shared_ptr<rt::AsyncRwLock> gate(const std::string& agent_id);

  // Guards the map only, never across a wait.
  std::mutex mutex_;
  // A gate, once made, stays for the process's life: an id holds one small lock.
  std::unordered_map<std::string, std::shared_ptr<rt::AsyncRwLock>> gates_;
};

}  // namespace tovik::state
