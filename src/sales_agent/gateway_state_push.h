// Telling the sales agent's host-status endpoint about the gateway's state.
#pragma once

#include <memory>

#include "core/runtime.h"

namespace tovik::state {
struct AppState;
}

namespace tovik::sales_agent {

// Sends the gateway's current kind once to the sales agent when it runs; otherwise does nothing. Started as a
// task of its own; reports nothing to its starter.
rt::Task<void> gateway_state_push_once(std::shared_ptr<state::AppState> state);

}  // namespace tovik::sales_agent
