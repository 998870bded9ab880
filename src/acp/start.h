// Starting the agent's ACP adapter: from no installed client to a running, initialised adapter whose client is
// published in the client slot. Used by the page's start command and by the two autostarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
// What a start answers when a stop came before its client was installed.
inline constexpr std::string_view kStartStopped = "The agent was stopped before it was ready.";
// The one version of the protocol this client speaks.
inline constexpr std::uint64_t kAcpProtocolVersion = 1;

// The time limits of a start. The application hands one to the shell's managed state when it wants others than
// these defaults (tests do); the start command reads it from there.
struct AcpStartOptions {
  // The outer limit on the handshake, armed before the "initialize" request is written.
  rt::Duration initialize_timeout = std::chrono::seconds(180);
  // The new client's own request deadline.
  AcpClientOptions client;
};

// When a client is installed, answers a copy of the current status and does nothing else. While the agent is
// being stopped, waits until its adapters are gone. Otherwise: status starting (emitted), find the interpreter,
// spawn the adapter and its event pump, the "initialize" handshake, then, in one critical section of the client
// slot, install the client (replacing any client a concurrent start installed, which is then ended) and write and
// emit ready (agent name and version, "vantor-agent" / "unknown" when the agent gives none); answer it. Ready is
// written only for an adapter whose end has not begun. Starts are not serialised: overlapping starts each spawn
// an adapter and the last to install wins.
//
// A stop ends the start (kStartStopped) when it comes after stops_seen (acp_stops_so_far when the start was asked
// for; now when none is given): the start writes no status, installs nothing and its adapter is ended by the stop.
// Other failures write no status, quote only the outermost message of their cause and end the adapter:
// "locate vantor-core: {}", "spawn ACP adapter: {}", "initialize: timed out after 180s", "initialize: {}", and a
// protocolVersion other than 1 names both versions. An adapter that ends during the handshake, or right after it
// before its client is installed, fails the start with the sentence of its end, which its end also writes as the
// error status before the start answers. shell must outlive the adapter's event pump.
rt::Task<Result<core::AcpStatus>> start_acp_adapter(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                    AcpStartOptions options = {},
                                                    std::optional<std::uint64_t> stops_seen = std::nullopt);

}  // namespace tovik::acp
