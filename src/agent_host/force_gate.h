// The force-update gate the sales agent's start asks before it launches the sales agent: may the installed version
// of the agent's package still run? It asks the backend (queryUpdate), keeps the answer for 600 s in the one
// force_gate_cache slot of AppState, and compares the installed version with the answer's minimum.
//
// The gate fails open: whatever it cannot decide it allows, logging the cases that need a word with "(R4)". It
// never fails. No two locks are held at once and none while the request runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "component/force_gate.h"
#include "core/runtime.h"
#include "core/version.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::agent_host {

// How long an answer is used.
inline constexpr std::chrono::seconds kForceGateAnswerLifetime{600};
// The platform the request names: what app_platform answers on this system.
inline constexpr std::string_view kForceGatePlatform = "linux";

struct ForceGateSettings {
  // The monotonic clock answers are stamped and aged with; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The application's version the request names.
  std::string app_version = std::string(core::kAppVersion);
};

// The settings the shell's managed state holds, else the defaults.
ForceGateSettings force_gate_settings(shell::Shell& shell);

// The decision for agent_id: Allow without a word when the registry path cannot be found, the agent is not
// registered, or nobody is signed in (or the token is empty); a fresh cached answer is judged without a request;
// else the backend is asked with the session token. A failed request (DEBUG "force-update gate queryUpdate failed;
// allowing (R4)") or an unreadable answer (WARN "force-update gate response parse failed; allowing (R4)") allows
// and leaves the cache alone; a non-success envelope (DEBUG "force-update gate queryUpdate non-success; allowing
// (R4)", `code`, `state`) or one without info is cached as an answer without information.
rt::Task<component::ForceGateResult> check_force_update_gate(shell::Shell& shell,
                                                             std::shared_ptr<state::AppState> state,
                                                             std::string agent_id);

}  // namespace tovik::agent_host
