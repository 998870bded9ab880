#include "acp/client_slot.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "acp/status.h"
#include "core/log.h"

namespace tovik::acp {
namespace {

constexpr std::string_view kEndTarget = "vantor_tovik_lib::commands";

bool holds(const std::shared_ptr<AcpClient>& client, const std::shared_ptr<AdapterLife>& life) {
  return client && client->life() == life;
}

// Runs the adapters' ends side by side and returns when all are over.
rt::Task<void> end_processes(const std::vector<std::shared_ptr<AdapterLife>>& lives, const std::string& sentence) {
  if (lives.size() == 1) {
    co_await lives.front()->end_process(sentence);
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<Latch>> done;
  for (const auto& life : lives) {
    done.push_back(std::make_shared<Latch>());
    rt::spawn(ex, [](std::shared_ptr<AdapterLife> l, std::string s, std::shared_ptr<Latch> d) -> rt::Task<void> {
      co_await l->end_process(std::move(s));
      d->open();
    }(life, sentence, done.back()));
  }
  for (const auto& d : done) co_await d->wait();
}

}  // namespace

rt::Task<Result<std::shared_ptr<AcpClient>>> current_acp_client(state::AppState& state) {
  auto slot = co_await state.acp_client.read();
  if (slot->phase != state::ChatAgentPhase::ready || !slot->client) co_return fail(std::string(kAdapterNotStarted));
  co_return std::shared_ptr<AcpClient>(slot->client);
}

rt::Task<std::shared_ptr<AcpClient>> installed_acp_client(state::AppState& state) {
  auto slot = co_await state.acp_client.read();
  co_return slot->client;
}

std::uint64_t acp_stops_so_far(state::AppState& state) {
  // Read without the slot's lock: a stop counts itself under that lock, and a start compares the count again
  // under that lock before it counts on it.
  return state.acp_stops.load();
}

rt::Task<void> end_chat_agent(shell::Shell& shell, state::AppState& state, std::shared_ptr<AdapterLife> life,
                              std::string sentence, EndCause cause) {
  const bool stop = cause == EndCause::stop || cause == EndCause::fresh_credentials;
  std::vector<std::shared_ptr<AdapterLife>> mine;    // ended here
  std::vector<std::shared_ptr<AdapterLife>> others;  // being ended by another caller: waited for
  enum class Was { out, installed, handshake } was = Was::out;
  bool other_installed = false;
  // Set when the installed adapter is ended here: its sessions close, and the page gives back what their logs held.
  std::optional<rt::Duration> release_page_after;
  {
    auto slot = co_await state.acp_client.write();
    std::vector<std::shared_ptr<AcpClient>> taken;  // the slot's handles, let go when this block ends
    if (stop) {
      state.acp_stops.fetch_add(1);
      if (slot->client) {
        release_page_after = slot->client->options().release_page_memory_after;
        if (cause == EndCause::fresh_credentials)
          log::info(kEndTarget, "stopping ACP to apply fresh gateway credentials");
        taken.push_back(std::move(slot->client));
        slot->client.reset();
      }
      for (auto& c : slot->handshakes) taken.push_back(std::move(c));
      slot->handshakes.clear();
      for (const auto& c : taken) (c->life()->claim_end() ? mine : others).push_back(c->life());
      // Ends already under way, whatever began them (an adapter that went while installed, a failed start, a newer
      // start), are waited for too; an end that is due but not yet begun (a superseded adapter) is done here.
      for (const auto& l : slot->ending)
        if (std::ranges::find(others, l) == others.end()) others.push_back(l);
      for (const auto& l : slot->retiring) {
        if (std::ranges::find(mine, l) != mine.end() || std::ranges::find(others, l) != others.end()) continue;
        (l->claim_end() ? mine : others).push_back(l);
      }
    } else {
      if (holds(slot->client, life)) {
        was = Was::installed;
        release_page_after = slot->client->options().release_page_memory_after;
        taken.push_back(std::move(slot->client));
        slot->client.reset();
      } else if (auto it = std::ranges::find_if(slot->handshakes, [&](const auto& c) { return holds(c, life); });
                 it != slot->handshakes.end()) {
        was = Was::handshake;
        taken.push_back(std::move(*it));
        slot->handshakes.erase(it);
      }
      other_installed = slot->client != nullptr;
      if (life->claim_end()) {
        mine.push_back(life);
      } else if (cause != EndCause::gone) {
        others.push_back(life);
      }
    }
    // The agent is stopping while an adapter that was its own is being ended; a start waits for that. Every other
    // end claimed here is listed too: the stops and the quit wait for it.
    const bool own = stop || (cause == EndCause::gone && was != Was::out);
    for (const auto& l : mine) {
      auto& list = own ? slot->ending : slot->retiring;
      if (std::ranges::find(slot->retiring, l) == slot->retiring.end()) list.push_back(l);
    }
    slot->settle();
  }

  if (cause == EndCause::gone) {
    const bool claimed = !mine.empty();
    if (claimed && was == Was::handshake) {
      log::warn(kEndTarget, "ACP adapter closed during startup", {{"reason", sentence}});
    } else if (claimed && was == Was::installed) {
      log::warn(kEndTarget, "ACP adapter closed", {{"reason", sentence}});
    } else if (other_installed) {
      log::info(kEndTarget, "superseded ACP adapter closed", {{"reason", sentence}});
    } else {
      log::info(kEndTarget, "ACP adapter closed after intentional stop", {{"reason", sentence}});
    }
  }

  if (!mine.empty()) co_await end_processes(mine, sentence);
  for (const auto& l : others) co_await l->ended();

  {
    auto slot = co_await state.acp_client.write();
    const auto done_here = [&](const auto& l) { return std::ranges::find(mine, l) != mine.end(); };
    std::erase_if(slot->ending, done_here);
    std::erase_if(slot->retiring, done_here);
    slot->settle();
    std::optional<core::AcpStatus> status;
    if (stop) {
      status = core::acp_status::Idle{};
    } else if (cause == EndCause::gone && !mine.empty() && was != Was::out && !slot->client) {
      // Unless a start that overlapped installed its own adapter meanwhile: its "ready" stands.
      status = core::acp_status::Error{sentence};
    }
    // Written while the slot is held, so that no start or stop can come between the slot and what it says.
    if (status) co_await set_acp_status(shell, state, std::move(*status));
  }
  for (const auto& l : mine) l->mark_ended();
  if (release_page_after)
    shell.release_page_memory(std::chrono::duration_cast<std::chrono::milliseconds>(*release_page_after));
}

rt::Task<void> stop_acp_adapter(shell::Shell& shell, state::AppState& state, EndCause cause) {
  // Named: g++ 12 destroys a temporary made inside a co_await twice.
  std::shared_ptr<AdapterLife> every;
  std::string stopped(kAgentStopped);
  co_await end_chat_agent(shell, state, std::move(every), std::move(stopped), cause);
}

}  // namespace tovik::acp
