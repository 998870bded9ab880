#include "acp/client_slot.h"

#include "acp/status.h"
#include "core/log.h"

namespace tovik::acp {

rt::Task<Result<std::shared_ptr<AcpClient>>> current_acp_client(state::AppState& state) {
  auto slot = co_await state.acp_client.read();
  if (!*slot) co_return fail(std::string(kAdapterNotStarted));
  co_return std::shared_ptr<AcpClient>(*slot);
}

std::uint64_t acp_stops_so_far(state::AppState& state) {
  std::lock_guard lock(state.acp_starts.mutex);
  return state.acp_starts.stops;
}

rt::Task<void> stop_acp_adapter(shell::Shell& shell, state::AppState& state, StopCause cause) {
  {
    auto slot = co_await state.acp_client.write();
    std::vector<std::shared_ptr<AcpClient>> ending;
    {
      std::lock_guard lock(state.acp_starts.mutex);
      ++state.acp_starts.stops;
      for (auto& weak : state.acp_starts.clients)
        if (auto starting = weak.lock()) ending.push_back(std::move(starting));
      state.acp_starts.clients.clear();
    }
    std::shared_ptr<AcpClient> client = std::move(*slot);
    slot->reset();
    if (client) {
      if (cause == StopCause::fresh_credentials)
        log::info("vantor_tovik_lib::commands", "stopping ACP to apply fresh gateway credentials");
      ending.push_back(std::move(client));
    }
    // Requests in flight end now and the input closes, so the adapter ends (or is ended) even when it is busy in
    // a turn or has stopped reading.
    for (auto& c : ending) co_await c->stop(kAgentStopped);
  }
  core::AcpStatus idle = core::acp_status::Idle{};
  co_await set_acp_status(shell, state, std::move(idle));
}

}  // namespace tovik::acp
