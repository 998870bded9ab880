#include "acp/start.h"

#include <atomic>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "acp/client_slot.h"
#include "acp/requests.h"
#include "acp/session_updates.h"
#include "acp/status.h"
#include "children/child_env.h"
#include "core/log.h"
#include "core/text.h"

namespace tovik::acp {

namespace {

// True when a stop has come since the start was asked for.
bool stopped_since(state::AppState& state, std::uint64_t seen) { return acp_stops_so_far(state) != seen; }

// Lists a start's client for the stops to come; false (nothing listed) when a stop has come already.
bool list_starting(state::AppState& state, std::uint64_t seen, const std::shared_ptr<AcpClient>& client) {
  std::lock_guard lock(state.acp_starts.mutex);
  if (state.acp_starts.stops != seen) return false;
  state.acp_starts.clients.push_back(client);
  return true;
}

void unlist_starting(state::AppState& state, const std::shared_ptr<AcpClient>& client) {
  std::lock_guard lock(state.acp_starts.mutex);
  std::erase_if(state.acp_starts.clients, [&](const std::weak_ptr<AcpClient>& w) {
    return w.expired() || (!w.owner_before(client) && !client.owner_before(w));
  });
}

// Ends a start that will not install its client: its adapter is ended as a stop does, after the pump was told
// that the handshake is over, so that it takes the end for an intentional one.
rt::Task<Result<core::AcpStatus>> give_up(state::AppState& state, std::shared_ptr<AcpClient> client,
                                          std::atomic<bool>& initializing, std::string text) {
  initializing.store(false);
  unlist_starting(state, client);
  co_await client->stop(kAgentStopped);
  co_return fail(std::move(text));
}

}  // namespace

rt::Task<Result<core::AcpStatus>> start_acp_adapter(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                    AcpStartOptions options, std::optional<std::uint64_t> stops_seen) {
  std::uint64_t seen = 0;
  {
    auto slot = co_await state->acp_client.read();
    if (*slot) {
      auto status = co_await state->acp_status.read();
      co_return core::AcpStatus(*status);
    }
    seen = stops_seen.value_or(acp_stops_so_far(*state));
    if (stopped_since(*state, seen)) co_return fail(std::string(kStartStopped));
    // Written while the slot is held: a stop comes wholly before it or wholly after it, idle last.
    core::AcpStatus starting = core::acp_status::Starting{};
    co_await set_acp_status(shell, *state, std::move(starting));
  }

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
  rt::spawn(ex, acp_event_pump(shell, std::move(spawned->events), state, std::weak_ptr<AcpClient>(client), initializing,
                               seen));

  if (!list_starting(*state, seen, client)) {
    std::string text(kStartStopped);
    co_return co_await give_up(*state, client, *initializing, std::move(text));
  }
  auto answer = co_await rt::with_timeout(initialize(client), options.initialize_timeout);
  unlist_starting(*state, client);
  std::optional<std::string> failure;
  if (stopped_since(*state, seen)) {
    failure = std::string(kStartStopped);
  } else if (!answer) {
    failure = "initialize: timed out after 180s";
  } else if (!*answer) {
    // The adapter ended during the handshake: its pump, still seeing the start under way, writes the same
    // sentence as the error status.
    if (client->pending()->closed() && !client->pending()->reason().empty())
      co_return fail(client->pending()->reason());
    failure = fmt::format("initialize: {}", answer->error().message());
  } else if ((*answer)->protocol_version && *(*answer)->protocol_version != kAcpProtocolVersion) {
    failure = fmt::format("The agent speaks version {} of the chat protocol (ACP); Tovik speaks version {}.",
                          *(*answer)->protocol_version, kAcpProtocolVersion);
  }
  if (failure) co_return co_await give_up(*state, client, *initializing, std::move(*failure));
  initializing->store(false);

  const auto& info = (*answer)->agent_info;
  core::AcpStatus ready = core::acp_status::Ready{info ? info->name : std::string(kDefaultAgentName),
                                                  info ? info->version : std::string(kDefaultAgentVersion)};
  {
    auto slot = co_await state->acp_client.write();
    // A stop holds this lock while it counts itself: it came wholly before the installation, or comes after it.
    if (stopped_since(*state, seen)) {
      std::string text(kStartStopped);
      co_return co_await give_up(*state, client, *initializing, std::move(text));
    }
    {
      auto status = co_await state->acp_status.write();
      *status = ready;
    }
    *slot = std::move(client);
    // Told under the lock too, so that a stop's idle always follows it.
    emit_acp_status(shell, ready);
  }
  co_return ready;
}

}  // namespace tovik::acp
