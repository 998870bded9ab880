// The gateway's status event and its one stop sequence.
//
// Every change of the gateway's status is stored in AppState::gateway_status and then, with that slot's lock
// released, announced by exactly one "gateway:status" event carrying the new value.
#pragma once

#include <string_view>

#include "core/records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::gateway {

// Sends "gateway:status" with the status's JSON form to every window. The only emitter of that event. Fails
// when the status cannot be serialised (nothing is sent then); callers ignore a failure.
Result<void> emit_gateway_status(shell::Shell& shell, const core::GatewayStatus& status);

// Stores the status (write lock of gateway_status, released at once) and emits it.
rt::Task<void> set_gateway_status(shell::Shell& shell, state::AppState& state, core::GatewayStatus status);

// Stops the gateway: under gateway_lock, takes the child out of its slot, kills it unless its exit was seen
// already and, when the kill was sent, waits for it to end (no time limit); then stores idle and emits it, also
// when there was no child. Never fails. The caller must not hold gateway_lock.
rt::Task<void> stop_gateway_child(shell::Shell& shell, state::AppState& state);

}  // namespace tovik::gateway
