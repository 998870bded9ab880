// Stopping the sales-agent child on request.
#pragma once

#include <memory>

#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::sales_agent {

// Under sales_agent_lock: takes the child out of its slot, kills it unless its exit was seen already and waits
// for it to end (failures of either are ignored); then stores the status stopped and emits it, also when no
// child ran. Automatic restarts scheduled before it do not start. Never fails. The restart history and the
// child registry are left as they are.
rt::Task<void> stop_sales_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state);

}  // namespace tovik::sales_agent
