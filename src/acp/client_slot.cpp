#include "acp/client_slot.h"

#include "acp/status.h"
#include "core/log.h"

namespace tovik::acp {

rt::Task<Result<std::shared_ptr<AcpClient>>> current_acp_client(state::AppState& state) {
  auto slot = co_await state.acp_client.read();
  if (!*slot) co_return fail(std::string(kAdapterNotStarted));
  co_return std::shared_ptr<AcpClient>(*slot);
}

rt::Task<void> stop_acp_adapter(shell::Shell& shell, state::AppState& state, StopCause cause) {
  {
    auto slot = co_await state.acp_client.write();
    std::shared_ptr<AcpClient> client = std::move(*slot);
    slot->reset();
    if (client) {
      if (cause == StopCause::fresh_credentials)
        log::info("vantor_tovik_lib::commands", "stopping ACP to apply fresh gateway credentials");
      // Requests in flight end now ("response channel dropped") and let the client go, so the input closes and
      // the adapter ends (or is ended) even when it is busy in a turn.
      co_await client->pending()->close();
      co_await acp_client_shutdown(client);
      client.reset();
    }
  }
  core::AcpStatus idle = core::acp_status::Idle{};
  co_await set_acp_status(shell, state, std::move(idle));
}

}  // namespace tovik::acp
