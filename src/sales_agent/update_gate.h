// The force-update gate as the sales agent's start consults it: whether the installed package may start, or
// which update it needs first.
//
// The gate itself belongs to the agent packages' side; it hands its check to the shell's managed state as a
// SalesAgentUpdateGate. Without one every start is allowed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/records.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::sales_agent {

struct SalesAgentUpdateGate {
  // Answers none when the agent may start, else the versions that refuse it (installed, lowest supported, latest
  // when known). Fails open: a check that cannot decide answers none.
  std::function<rt::Task<std::optional<core::sales_agent_status::UpdateRequired>>(
      shell::Shell&, std::shared_ptr<state::AppState>, std::string agent_id)>
      check;
};

// The managed gate's answer for agent_id; none (allowed) when the shell holds no gate.
rt::Task<std::optional<core::sales_agent_status::UpdateRequired>> check_force_update_gate(
    shell::Shell& shell, std::shared_ptr<state::AppState> state, std::string agent_id);

}  // namespace tovik::sales_agent
