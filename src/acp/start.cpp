#include "acp/start.h"

#include <algorithm>
#include <utility>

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

// A start's last step when it installs nothing: it no longer counts as under way.
rt::Task<void> leave(state::AppState& state) {
  auto slot = co_await state.acp_client.write();
  --slot->starts;
  slot->settle();
}

// Ends a start that will not install its client: its adapter is ended (by the start itself, or by whoever claimed
// its end first, whose end is waited for), then the start fails with text, or with the sentence of the adapter's
// end when it ended on its own.
rt::Task<Result<core::AcpStatus>> give_up(shell::Shell& shell, state::AppState& state, std::uint64_t seen,
                                          std::shared_ptr<AcpClient> client, std::string text) {
  auto life = client->life();
  client.reset();
  // An adapter whose end has begun is ended by whoever began it: a stop, or its event pump once its output has
  // ended (which fails its requests first). That end is waited for, so the start answers after the status it
  // writes.
  if (life->end_claimed() || life->pending()->closed()) {
    co_await life->ended();
    // The adapter went during the handshake: its end wrote the same sentence as the error status.
    if (!life->pending()->reason().empty()) text = life->pending()->reason();
  } else {
    std::string stopped(kAgentStopped);  // named: g++ 12 destroys a temporary made inside a co_await twice
    co_await end_chat_agent(shell, state, life, std::move(stopped), EndCause::start_failed);
  }
  co_await leave(state);
  if (stopped_since(state, seen)) text = std::string(kStartStopped);
  co_return fail(std::move(text));
}

}  // namespace

rt::Task<Result<core::AcpStatus>> start_acp_adapter(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                    AcpStartOptions options, std::optional<std::uint64_t> stops_seen) {
  const std::uint64_t seen = stops_seen.value_or(acp_stops_so_far(*state));
  for (;;) {
    auto slot = co_await state->acp_client.write();
    if (slot->phase == state::ChatAgentPhase::ready) {
      auto status = co_await state->acp_status.read();
      co_return core::AcpStatus(*status);
    }
    if (stopped_since(*state, seen)) co_return fail(std::string(kStartStopped));
    if (slot->phase == state::ChatAgentPhase::stopping) {
      // The agent's adapters are being ended: the new one starts once they are gone.
      auto ending = slot->ending;
      slot.unlock();
      for (const auto& life : ending) co_await life->ended();
      continue;
    }
    ++slot->starts;
    slot->settle();
    // Written while the slot is held: a stop or an end comes wholly before it or wholly after it.
    core::AcpStatus starting = core::acp_status::Starting{};
    co_await set_acp_status(shell, *state, std::move(starting));
    break;
  }

  auto location = children::find_python(state->vantor_core_dir);
  if (!location) {
    co_await leave(*state);
    co_return fail("locate vantor-core: {}", location.error().message());
  }
  log::info("vantor_tovik_lib::commands", "spawning ACP adapter",
            {{"python", core::debug_quote(location->python.string())},
             {"dir", core::debug_quote(location->vantor_core_dir.string())}});

  auto spawned = co_await spawn_acp_adapter(std::move(*location), options.client);
  if (!spawned) {
    co_await leave(*state);
    co_return fail("spawn ACP adapter: {}", spawned.error().message());
  }
  std::shared_ptr<AcpClient> client = std::move(spawned->client);

  {
    // Listed for the stops to come; a stop that came already ends the start now.
    auto slot = co_await state->acp_client.write();
    if (!stopped_since(*state, seen)) slot->handshakes.push_back(client);
  }
  // Only now: an adapter that ends at once is then found listed by its pump, which takes it out.
  auto ex = co_await boost::asio::this_coro::executor;
  rt::spawn(ex, acp_event_pump(shell, std::move(spawned->events), state, client->life(), client->event_progress()));
  if (stopped_since(*state, seen)) {
    std::string text(kStartStopped);
    co_return co_await give_up(shell, *state, seen, std::move(client), std::move(text));
  }

  auto answer = co_await rt::with_timeout(initialize(client), options.initialize_timeout);
  std::optional<std::string> failure;
  if (!answer) {
    failure = "initialize: timed out after 180s";
  } else if (!*answer) {
    failure = fmt::format("initialize: {}", answer->error().message());
  } else if ((*answer)->protocol_version && *(*answer)->protocol_version != kAcpProtocolVersion) {
    failure = fmt::format("The agent speaks version {} of the chat protocol (ACP); Tovik speaks version {}.",
                          *(*answer)->protocol_version, kAcpProtocolVersion);
  }
  if (failure) co_return co_await give_up(shell, *state, seen, std::move(client), std::move(*failure));

  const auto& info = (*answer)->agent_info;
  core::AcpStatus ready = core::acp_status::Ready{info ? info->name : std::string(kDefaultAgentName),
                                                  info ? info->version : std::string(kDefaultAgentVersion)};
  std::shared_ptr<AcpClient> replaced;
  {
    auto slot = co_await state->acp_client.write();
    auto listed = std::ranges::find(slot->handshakes, client);
    // Installed only while still listed: a stop takes the handshakes out of the slot, and so does the end of an
    // adapter that went (its event pump's), in this same lock. So "ready" is never written for an adapter whose
    // end has begun.
    if (listed == slot->handshakes.end() || client->life()->end_claimed() || stopped_since(*state, seen)) {
      slot.unlock();
      std::string text(kStartStopped);
      co_return co_await give_up(shell, *state, seen, std::move(client), std::move(text));
    }
    slot->handshakes.erase(listed);
    --slot->starts;
    replaced = std::exchange(slot->client, client);
    // Its end is due from now on: a stop that comes before the task below claims it ends it, and the quit waits.
    if (replaced) slot->retiring.push_back(replaced->life());
    slot->settle();
    co_await set_acp_status(shell, *state, ready);
  }
  // A start that overlapped this one installed its adapter first: that one ends now, the status left alone.
  if (replaced) {
    rt::spawn(
        ex,
        [](shell::Shell& sh, std::shared_ptr<state::AppState> st, std::shared_ptr<AdapterLife> life) -> rt::Task<void> {
          std::string stopped(kAgentStopped);
          co_await end_chat_agent(sh, *st, std::move(life), std::move(stopped), EndCause::superseded);
        }(shell, state, replaced->life()));
  }
  co_return ready;
}

}  // namespace tovik::acp
