// Telling the sales agent which state the agent's gateway is in: one small POST of {"state": kind} to the
// sales agent's "/api/pellrin/host-status/gateway", fire-and-forget.
//
// A one-shot pass is started whenever the gateway or the sales agent becomes ready or goes away; the loop that
// set-up starts repeats the pass every period for the life of the application, its first pass one period after
// it starts. A pass sends nothing while the sales agent is not running. Every failure is one DEBUG line
// (target vantor_tovik_lib::sales_agent::host_status) and no retry: the next pass sends the state again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/runtime.h"
#include "sales_agent/settings.h"

namespace tovik::state {
struct AppState;
}

namespace tovik::sales_agent {

inline constexpr std::string_view kHostStatusLogTarget = "vantor_tovik_lib::sales_agent::host_status";

// The loop's time: the steady clock and its timer in the application; tests drive their own.
class PushClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~PushClock() = default;
  virtual TimePoint now() const = 0;
  // Completes once now() has reached t.
  virtual rt::Task<void> sleep_until(TimePoint t) = 0;
};

class SteadyPushClock final : public PushClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep_until(TimePoint t) override;
};

// "idle", "starting", "running", "conflict" or "error": the gateway status's kind alone.
std::string_view gateway_state_text(const core::GatewayStatus& status);

// "http://127.0.0.1:{port}/api/pellrin/host-status/gateway".
std::string gateway_state_url(std::uint16_t port);

// POSTs {"state":"<state>"} with "Content-Type: application/json" to the sales agent on port, with no proxy, no
// redirects and the whole request bounded by timeout; only the answer's status is looked at. Never fails: a
// client that cannot be built, a transport failure and a status outside 200..299 are each one DEBUG line.
rt::Task<void> push_gateway_state(std::uint16_t port, std::string state, rt::Duration timeout);

// One pass: copies the gateway status, then the sales agent's (each under its own read lock, never both at
// once), and pushes the gateway's kind when the sales agent is running, to its port.
rt::Task<void> gateway_state_push_once(std::shared_ptr<state::AppState> state, SalesAgentSettings settings);
// With the default settings; started as a task of its own, reports nothing to its starter.
rt::Task<void> gateway_state_push_once(std::shared_ptr<state::AppState> state);

// Runs a pass one period after it starts and then once every period, waiting for each pass to end; never ends.
rt::Task<void> gateway_state_push_loop(std::shared_ptr<state::AppState> state, SalesAgentSettings settings,
                                       std::shared_ptr<PushClock> clock);
// With the default settings and the steady clock.
rt::Task<void> gateway_state_push_loop(std::shared_ptr<state::AppState> state);

}  // namespace tovik::sales_agent
