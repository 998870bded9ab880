// The gateway supervisor: the one way the agent's gateway child is started.
//
// At most one gateway process is supervised, held in AppState::gateway_child. Starts and stops are serialised
// by gateway_lock (lock order: gateway_lock, then gateway_child, then gateway_status).
#pragma once

#include <memory>
#include <string_view>

#include "core/records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "gateway/settings.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::gateway {

// Under gateway_lock: with a live child, answers the current status and does nothing else. Otherwise (an ended
// child is reaped first) probes the port: a foreign holder gives the status conflict (stored and emitted) and
// nothing is started. Else stores and emits starting, finds the interpreter, spawns the gateway, puts it in the
// job and the child registry, stores the handle, starts the readiness monitor and answers starting.
//
// Fails with "locate vantor-core: <why>" or "spawn gateway: <why>"; the failure is also stored and emitted as
// the status error carrying that text, so the status never stays starting. The caller must not hold
// gateway_lock. The shell must outlive the tasks this starts.
rt::Task<Result<core::GatewayStatus>> ensure_gateway(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                     GatewaySettings settings = {});

// The log line of a failed autostart.
struct AutostartFailureLine {
  std::string_view target = "vantor_tovik_lib";
  std::string_view message = "gateway autostart failed";
};

// The background start that follows a session (restored at start-up, or a sign-in): ensure_gateway, and a failure
// logged at WARN with `line` and the error (its status was already stored and emitted by ensure_gateway, once).
rt::Task<void> gateway_autostart(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                 GatewaySettings settings = {}, AutostartFailureLine line = {});

}  // namespace tovik::gateway
