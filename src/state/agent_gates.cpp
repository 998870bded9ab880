/*
 * Keeps one reader-writer lock per agent id in a map, made on first request. The mutex covers only
 * the map; callers take a shared pointer out of it and wait on that lock afterwards, so a long
 * wait at one agent's gate does not hold up lookups for others.
 */
#include "state/agent_gates.h"

#include <utility>

namespace tovik::state {

std::shared_ptr<rt::AsyncRwLock> AgentGates::gate(const std::string& agent_id) {
  std::lock_guard lock(mutex_);
  // A new id gets an empty pointer, filled under the same hold of the mutex, so two first callers
  // share one lock.
  auto& slot = gates_[agent_id];
  if (!slot) slot = std::make_shared<rt::AsyncRwLock>();
  return slot;
}

rt::Task<rt::AsyncRwLock::WriteGuard> AgentGates::operation(std::string agent_id) {
  // The lock object stays in the map; the guard keeps what it releases alive by itself.
  auto g = gate(agent_id);
  co_return co_await g->lock();
}

rt::Task<rt::AsyncRwLock::ReadGuard> AgentGates::passage(std::string agent_id) {
  auto g = gate(agent_id);
  co_return co_await g->lock_shared();
}

rt::Task<std::optional<rt::AsyncRwLock::ReadGuard>> AgentGates::passage_if_made(std::string agent_id) {
  std::shared_ptr<rt::AsyncRwLock> g;
  {
    std::lock_guard lock(mutex_);
    if (auto it = gates_.find(agent_id); it != gates_.end()) g = it->second;
  }
  std::optional<rt::AsyncRwLock::ReadGuard> passage;
  if (g) passage.emplace(co_await g->lock_shared());
  co_return passage;
}

bool AgentGates::has_gate(const std::string& agent_id) {
  std::lock_guard lock(mutex_);
  return gates_.contains(agent_id);
}

std::optional<rt::AsyncRwLock::WriteGuard> AgentGates::try_operation(const std::string& agent_id) {
  return gate(agent_id)->try_lock();
}

// Asking makes the gate when there is none, so has_gate is true for the id afterwards.
std::size_t AgentGates::waiting(const std::string& agent_id) { return gate(agent_id)->waiting(); }

}  // namespace tovik::state
