#include "gateway/stop_all.h"

#include "acp/client_slot.h"
#include "children/stop_child.h"
#include "gateway/status.h"
#include "sales_agent/stop.h"

namespace tovik::gateway {

rt::Task<void> stop_all_children(shell::Shell& shell, std::shared_ptr<state::AppState> state) {
  co_await acp::stop_acp_adapter(shell, *state);

  // The gateway's stop sequence, with gateway_lock kept until the sales agent is stopped too, so that a start
  // asked for meanwhile runs only afterwards.
  auto op = co_await state->gateway_lock.lock();
  co_await children::stop_child_in_slot(state->gateway_child);
  core::GatewayStatus idle = core::gateway_status::Idle{};
  co_await set_gateway_status(shell, *state, std::move(idle));

  co_await sales_agent::stop_sales_agent(shell, state);
}

}  // namespace tovik::gateway
