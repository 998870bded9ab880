#include "sales_agent/gateway_state_push.h"

#include "core/log.h"
#include "state/app_state.h"

namespace tovik::sales_agent {

rt::Task<void> gateway_state_push_once(std::shared_ptr<state::AppState> state) {
  (void)state;
  // The sales agent's host is not built yet: there is no endpoint to tell.
  log::debug("vantor_tovik_lib::sales_agent", "gateway state push skipped: the sales agent host is not available");
  co_return;
}

}  // namespace tovik::sales_agent
