// The adapter's status as the page sees it: written under the status lock, then announced once as "acp:status".
#pragma once

#include "core/records.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::acp {

// Emits status as "acp:status" to every window. Touches no stored status.
void emit_acp_status(shell::Shell& shell, const core::AcpStatus& status);

// Replaces the stored status under its exclusive lock, releases the lock, then emits the new value.
rt::Task<void> set_acp_status(shell::Shell& shell, state::AppState& state, core::AcpStatus status);

}  // namespace tovik::acp
