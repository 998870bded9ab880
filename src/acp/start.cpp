#include "acp/start.h"

#include <atomic>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "acp/requests.h"
#include "acp/session_updates.h"
#include "acp/status.h"
#include "children/child_env.h"
#include "core/log.h"
#include "core/text.h"

namespace tovik::acp {

rt::Task<Result<core::AcpStatus>> start_acp_adapter(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                    AcpStartOptions options) {
  {
    auto slot = co_await state->acp_client.read();
    if (*slot) {
      auto status = co_await state->acp_status.read();
      co_return core::AcpStatus(*status);
    }
  }

  core::AcpStatus starting = core::acp_status::Starting{};
  co_await set_acp_status(shell, *state, std::move(starting));

  auto location = children::find_python(state->vantor_core_dir);
  if (!location) co_return fail("locate vantor-core: {}", location.error().message());
  log::info("vantor_tovik_lib::commands", "spawning ACP adapter",
            {{"python", core::debug_quote(location->python.string())},
             {"dir", core::debug_quote(location->vantor_core_dir.string())}});

  auto spawned = co_await spawn_acp_adapter(std::move(*location), options.client);
  if (!spawned) co_return fail("spawn ACP adapter: {}", spawned.error().message());
  std::shared_ptr<AcpClient> client = std::move(spawned->client);

  auto initializing = std::make_shared<std::atomic<bool>>(true);
  auto ex = co_await boost::asio::this_coro::executor;
  rt::spawn(ex,
            acp_event_pump(shell, std::move(spawned->events), state, std::weak_ptr<AcpClient>(client), initializing));

  auto answer = co_await rt::with_timeout(initialize(client), options.initialize_timeout);
  initializing->store(false);
  if (!answer) co_return fail("initialize: timed out after 180s");
  if (!*answer) {
    std::string text = fmt::format("initialize: {}", answer->error().message());
    // The adapter ended during the handshake. The pump sets the error status when it sees the end first; when the
    // failed request woke this start first, the pump takes the end for a stop, so the start records it here.
    if (client->pending()->closed()) {
      core::AcpStatus failed = core::acp_status::Error{text};
      co_await set_acp_status(shell, *state, std::move(failed));
    }
    co_return fail(std::move(text));
  }

  const auto& info = (*answer)->agent_info;
  core::AcpStatus ready = core::acp_status::Ready{info ? info->name : std::string(kDefaultAgentName),
                                                  info ? info->version : std::string(kDefaultAgentVersion)};
  {
    auto slot = co_await state->acp_status.write();
    *slot = ready;
  }
  {
    auto slot = co_await state->acp_client.write();
    *slot = std::move(client);
  }
  emit_acp_status(shell, ready);
  co_return ready;
}

}  // namespace tovik::acp
