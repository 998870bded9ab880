// Every interval and deadline of the gateway's supervision, with their defaults, in one place. Tests shorten
// them; nothing else changes them.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/runtime.h"
#include "gateway/conflict.h"

namespace tovik::gateway {

// The loopback port the agent's gateway serves on.
inline constexpr std::uint16_t kGatewayPort = 8642;

struct GatewaySettings {
  // The gateway's port: probed, handed to the child, probed for readiness and reported in the statuses.
  std::uint16_t port = kGatewayPort;
  // The whole of one readiness probe.
  rt::Duration probe_timeout = std::chrono::milliseconds(800);
  // The pause after a failed readiness probe before the next one.
  rt::Duration probe_pause = std::chrono::milliseconds(250);
  // A start still not answering after this long is logged once as slow, and probing goes on.
  rt::Duration slow_start_notice = std::chrono::seconds(90);
  // A start still not answering after this long is ended: the child is killed and the status is an error.
  rt::Duration hard_cap = std::chrono::seconds(300);
  // The pause before each look of the death watcher at the running gateway.
  rt::Duration death_watch_period = std::chrono::seconds(3);
  // The port-holder lookup's intervals.
  ConflictTimings conflict = {};
};

}  // namespace tovik::gateway
