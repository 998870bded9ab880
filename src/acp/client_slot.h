// The client slot: the one place where the running adapter's client is published, the lookup every chat command
// uses, and the one way an adapter is ended (end_chat_agent), whoever ends it: a stop, its event pump when it has
// gone, a start that gives up or is superseded, the quit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acp/client.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::acp {

// U+2014 EM DASH between the two halves.
inline constexpr std::string_view kAdapterNotStarted = "ACP adapter not started \xE2\x80\x94 call acp_start first";

// A new handle of the installed client, or kAdapterNotStarted (also while the agent is being stopped). Hold it for
// the whole request: a later stop fails the request with its reason rather than taking the client away.
rt::Task<Result<std::shared_ptr<AcpClient>>> current_acp_client(state::AppState& state);

// The installed client, or none.
rt::Task<std::shared_ptr<AcpClient>> installed_acp_client(state::AppState& state);

// How many stops of the adapter there have been. A start asked for now is ended by any later stop.
std::uint64_t acp_stops_so_far(state::AppState& state);

// Why an adapter is ended; it decides what the status becomes.
enum class EndCause {
  // A stop (the page's, stopping all children, the quit, the sign-in): every adapter in the slot, installed or in
  // its handshake, is ended; the status becomes idle, also when there was none.
  stop,
  // The same, before applying fresh gateway credentials (logged as such).
  fresh_credentials,
  // Its event pump saw it go (its output ended, or it exited and its output stayed open past the grace): when it
  // was installed or in its handshake, the status becomes the error with the end's sentence.
  gone,
  // Its start gave up (a time limit, a refused handshake): the status is left alone.
  start_failed,
  // A newer start installed its client over it: the status is left alone.
  superseded,
};

// The old name of the stop causes.
using StopCause = EndCause;

// Ends one adapter (life), or with life null every adapter in the slot (a stop), whoever calls it. Under the
// slot's lock: counts a stop, takes the adapter out of the slot (installed or in its handshake) and claims its end,
// the phase becoming stopping. Then, the lock released: AdapterLife::end_process with sentence (every waiting
// request fails with it, the input closes, the whole process group ends, SIGTERM then SIGKILL on the client's
// intervals, and the adapter is reaped). Then, under the lock again, the phase follows from what is left, and the
// status the cause calls for is written and emitted, once. An adapter whose end another caller has claimed is
// waited for, not ended twice (except by gone, which has nothing to add and returns at once). Every end claimed is
// listed in the slot until it is over, whatever its cause, and a stop waits for them all: a failed start's clean-up
// and a superseded adapter's (which a stop that comes first does itself) as well as its own. Returns when the end
// is over, within the intervals of AdapterLife::end_process.
rt::Task<void> end_chat_agent(shell::Shell& shell, state::AppState& state, std::shared_ptr<AdapterLife> life,
                              std::string sentence, EndCause cause);

// The stop of the page's acp_stop, of stopping all children and of the sign-in: every adapter in the slot is ended
// with "The agent was stopped." and the status becomes idle (end_chat_agent with EndCause::stop). Returns once
// nothing of those adapters runs any more.
rt::Task<void> stop_acp_adapter(shell::Shell& shell, state::AppState& state, EndCause cause = EndCause::stop);

}  // namespace tovik::acp
