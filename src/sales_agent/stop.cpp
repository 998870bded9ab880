#include "sales_agent/stop.h"

#include "sales_agent/status.h"

namespace tovik::sales_agent {

rt::Task<void> stop_sales_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state) {
  auto op = co_await state->sales_agent_lock.lock();
  {
    auto slot = co_await state->sales_agent_child.write();
    std::shared_ptr<platform::Child> child = std::move(*slot);
    slot->reset();
    // The slot's lock stays held through the kill and the wait; failures of either are ignored.
    if (child && !child->exit_status()) {
      if (child->kill()) (void)co_await child->async_wait();
    }
    child.reset();
  }
  core::SalesAgentStatus stopped = core::sales_agent_status::Stopped{};
  co_await set_sales_agent_status(shell, *state, std::move(stopped));
}

}  // namespace tovik::sales_agent
