// Starting the agent's ACP adapter: from no installed client to a running, initialised adapter whose client is
// published in the client slot. Used by the page's start command and by the two autostarts.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "acp/client.h"
#include "core/records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::acp {

inline constexpr std::string_view kDefaultAgentName = "vantor-agent";
inline constexpr std::string_view kDefaultAgentVersion = "unknown";

// The time limits of a start. The application hands one to the shell's managed state when it wants others than
// these defaults (tests do); the start command reads it from there.
struct AcpStartOptions {
  // The outer limit on the handshake, armed before the "initialize" request is written.
  rt::Duration initialize_timeout = std::chrono::seconds(180);
  // The new client's own request deadline.
  AcpClientOptions client;
};

// When a client is installed, answers a copy of the current status and does nothing else. Otherwise: status
// starting (emitted), find the interpreter, spawn the adapter and its event pump, the "initialize" handshake,
// status ready (agent name and version, "vantor-agent" / "unknown" when the agent gives none), install the
// client (replacing any client a concurrent start installed), emit ready and answer it. Starts are not serialised:
// overlapping starts each spawn an adapter and the last to install wins. A failure writes no status, except when
// the adapter ended during the handshake ("initialize: response channel dropped"): that error is written as the
// status (and emitted). The failure's text quotes only the outermost message of the cause: "locate vantor-core: {}", "spawn ACP adapter: {}",
// "initialize: timed out after 180s", "initialize: {}". shell must outlive the adapter's event pump.
rt::Task<Result<core::AcpStatus>> start_acp_adapter(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                    AcpStartOptions options = {});

}  // namespace tovik::acp
