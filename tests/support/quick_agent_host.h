// Agent host settings for tests: probes, pauses and the death watch short enough that a test waits for the stand-in
// agent backend's answers, not for the shipped intervals.
#pragma once

#include <chrono>

#include "agent_host/settings.h"

namespace tovik::testing {

inline void use_quick_agent_host(agent_host::AgentHostSettings& s) {
  using namespace std::chrono_literals;
  s.probe_request_limit = 300ms;
  // Long enough for Python to start on a loaded machine; a probe that succeeds ends at once.
  s.probe_limit = 20s;
  s.probe_pause = 20ms;
  s.death_watch_period = 20ms;
  s.restart_pause = 20ms;
}

}  // namespace tovik::testing
