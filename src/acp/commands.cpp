#include "acp/commands.h"

#include "acp/client_slot.h"
#include "app/app_state.h"
#include "core/json_record.h"

namespace tovik::acp {

rt::Task<Result<nlohmann::ordered_json>> acp_status_command(app::CommandCall& call) {
  auto state = call.args().state<app::AppState>(*call.shell, "state");
  if (!state) co_return std::unexpected(std::move(state.error()));
  const core::AcpStatus status = co_await (*state)->acp_status.get();
  co_return json::to_json(status);
}

rt::Task<Result<nlohmann::ordered_json>> acp_stop_command(app::CommandCall& call) {
  auto state = call.args().state<app::AppState>(*call.shell, "state");
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_await stop_acp_adapter(*call.shell, **state);
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tovik::acp
