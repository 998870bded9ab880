// Gateway settings for tests: a free port and probe, notice, cap and watch intervals short enough that a test waits
// for the stand-in gateway's events, not for the shipped intervals.
#pragma once

#include <chrono>

#include "gateway/settings.h"
#include "support/fake_gateway_core.h"

namespace tovik::testing {

inline void use_quick_gateway(gateway::GatewaySettings& g) {
  using namespace std::chrono_literals;
  g.port = free_port();
  g.probe_timeout = 300ms;
  g.probe_pause = 20ms;
  g.slow_start_notice = 5s;
  g.hard_cap = 60s;
  g.death_watch_period = 20ms;
  g.conflict.sibling_probe_limit = 500ms;
  g.conflict.poll_interval = 10ms;
}

}  // namespace tovik::testing
