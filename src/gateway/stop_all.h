// Bringing every long-running child to rest before the application quits, restarts, installs an update or the
// user signs out: the chat adapter's client, the gateway and the sales agent, in that order.
#pragma once

#include <memory>

#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::gateway {

// Withdraws the ACP client (after any write to the adapter in progress) and sets its status idle; then, under
// gateway_lock, takes the gateway child out, kills it unless its exit was seen and waits for it, sets the status
// idle; then, still under gateway_lock, stops the sales agent. Emits "acp:status" (idle), "gateway:status"
// (idle) and "sales-agent:status" (stopped) in that order, whatever was running. No time limit; never fails.
// Agents run by the agent-host runtime are left running.
rt::Task<void> stop_all_children(shell::Shell& shell, std::shared_ptr<state::AppState> state);

}  // namespace tovik::gateway
