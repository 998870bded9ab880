// The adapter's status as the page sees it: written under the status lock, then announced once as "acp:status".
#pragma once

#include "app/app_state.h"
#include "core/records.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace tovik::acp {

inline constexpr std::string_view kAcpStatusEvent = "acp:status";

// Emits status as "acp:status" to every window. Touches no stored status.
void emit_acp_status(shell::Shell& shell, const core::AcpStatus& status);

// Replaces the stored status under its exclusive lock, releases the lock, then emits the new value.
rt::Task<void> set_acp_status(shell::Shell& shell, app::AppState& state, core::AcpStatus status);

}  // namespace tovik::acp
