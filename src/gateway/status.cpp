/*
 * Keeps the stored and the announced gateway status in step, and stops the child through that same
 * path. The result of the emit is dropped after storing, so a failed announcement leaves the
 * stored status in place.
 */
#include "gateway/status.h"

#include <exception>

#include "children/stop_child.h"
#include "context/event_names.h"
#include "core/json_record.h"
#include "core/json_value.h"

namespace tovik::gateway {

Result<void> emit_gateway_status(shell::Shell& shell, const core::GatewayStatus& status) {
  nlohmann::ordered_json payload;
  try {
    payload = json::to_json(status);
  } catch (const std::exception& e) {
    return fail("serialize gateway status: {}", e.what());
  }
  shell.emit(context::kGatewayStatusEvent, std::move(payload));
  return {};
}

rt::Task<void> set_gateway_status(shell::Shell& shell, state::AppState& state, core::GatewayStatus status) {
  {
    auto slot = co_await state.gateway_status.write();
    *slot = status;
  }
  (void)emit_gateway_status(shell, status);
}

rt::Task<void> stop_gateway_child(shell::Shell& shell, state::AppState& state) {
  // Held until the coroutine ends, so a start cannot slip in between emptying the slot and storing
  // idle.
  auto op = co_await state.gateway_lock.lock();
  co_await children::stop_child_in_slot(state.gateway_child);
  core::GatewayStatus idle = core::gateway_status::Idle{};
  co_await set_gateway_status(shell, state, std::move(idle));
}

}  // namespace tovik::gateway
