/*
 * Saves the adapter's status before announcing it, so a window that reads the status back on the
 * event finds this value or a later one.
 */
#include "acp/status.h"

#include "context/event_names.h"
#include "core/json_record.h"
#include "core/json_value.h"

namespace tovik::acp {

void emit_acp_status(shell::Shell& shell, const core::AcpStatus& status) {
  shell.emit(context::kAcpStatusEvent, json::to_json(status));
}

rt::Task<void> set_acp_status(shell::Shell& shell, state::AppState& state, core::AcpStatus status) {
  {
    auto slot = co_await state.acp_status.write();
    *slot = status;
  }
  emit_acp_status(shell, status);
}

}  // namespace tovik::acp
