// The client slot: the one place where the running adapter's client is published, the lookup every chat command
// uses, and the stop that withdraws the client so that the adapter ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "acp/client.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::acp {

// U+2014 EM DASH between the two halves.
inline constexpr std::string_view kAdapterNotStarted = "ACP adapter not started \xE2\x80\x94 call acp_start first";

// A new handle of the installed client, or kAdapterNotStarted. Hold it for the whole request: a later stop does
// not take the client away from a request in flight.
rt::Task<Result<std::shared_ptr<AcpClient>>> current_acp_client(state::AppState& state);

// Why the adapter is stopped; the sign-in flow logs that it stops the adapter to apply fresh gateway credentials.
enum class StopCause { stop, fresh_credentials };

// How many stops of the adapter there have been. A start asked for now is ended by any later stop.
std::uint64_t acp_stops_so_far(state::AppState& state);

// Under the slot's exclusive lock: counts the stop, so that every start in flight gives up (see
// start_acp_adapter), ends the adapters of the starts still in their handshake and takes the installed client
// out of the slot. Each of those adapters is stopped at once, whatever a writer holds: every request waiting for
// it fails with "The agent was stopped.", its input closes, and one that does not end then is ended on the exit
// watcher's intervals. Then, the lock released, sets the status idle (always) and emits it. Waits for nothing
// the adapter does.
rt::Task<void> stop_acp_adapter(shell::Shell& shell, state::AppState& state, StopCause cause = StopCause::stop);

}  // namespace tovik::acp
