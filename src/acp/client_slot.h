// The client slot: the one place where the running adapter's client is published, the lookup every chat command
// uses, and the stop that withdraws the client so that the adapter ends.
#pragma once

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

// Takes the client out of the slot under its exclusive lock; when there was one, fails every request still waiting
// for the adapter ("response channel dropped"), waits until no write to its input is in progress and lets the
// handle go, still under the lock; releases the lock; then sets the status idle (always) and emits it. The
// adapter's input closes once the commands whose requests failed have let the client go; an adapter that does not
// end then is ended (see acp_exit_watcher).
rt::Task<void> stop_acp_adapter(shell::Shell& shell, state::AppState& state, StopCause cause = StopCause::stop);

}  // namespace tovik::acp
