#include "sales_agent/stop.h"

#include "children/stop_child.h"
#include "sales_agent/status.h"

namespace tovik::sales_agent {

rt::Task<void> stop_sales_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state) {
  auto op = co_await state->sales_agent_lock.lock();
  co_await children::stop_child_in_slot(state->sales_agent_child);
  // Counted once the slot is empty: a probe or watcher that read the count while it held the child asks for a
  // restart that now will not start.
  state->sales_agent_stops.fetch_add(1);
  core::SalesAgentStatus stopped = core::sales_agent_status::Stopped{};
  co_await set_sales_agent_status(shell, *state, std::move(stopped));
}

}  // namespace tovik::sales_agent
