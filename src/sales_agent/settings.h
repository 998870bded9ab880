// Every port, interval and limit of the sales agent's host, with their defaults, in one place. Tests shorten
// them; nothing else changes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/runtime.h"

namespace tovik::sales_agent {

// The loopback port the sales agent serves on.
inline constexpr std::uint16_t kSalesAgentPort = 39100;

struct SalesAgentSettings {
  // The sales agent's port: handed to the child and reported in its running status.
  std::uint16_t port = kSalesAgentPort;
  // The longest one interpreter check ("python -c 'import uvicorn'") may run; a check that runs over is killed
  // and its candidate passed over.
  rt::Duration interpreter_check_limit = std::chrono::seconds(20);
  // The period of the gateway-state push loop; its first push comes one period after it starts.
  rt::Duration gateway_push_period = std::chrono::seconds(20);
  // The whole of one gateway-state push.
  rt::Duration gateway_push_timeout = std::chrono::seconds(2);

  // How long the port of an ended orphan may stay held before the start gives up, and the pause between looks.
  rt::Duration orphan_release_limit = std::chrono::seconds(3);
  rt::Duration port_poll_interval = std::chrono::milliseconds(150);
  // One health request as a whole: connection and answer.
  rt::Duration probe_request_limit = std::chrono::milliseconds(1500);
  // The whole health probe, counted from when its client is built.
  rt::Duration probe_limit = std::chrono::seconds(30);
  // The pause after a failed health request.
  rt::Duration probe_pause = std::chrono::milliseconds(500);
  // The pause before each look of the death watcher at the child.
  rt::Duration death_watch_period = std::chrono::seconds(3);
  // At most restart_limit automatic restarts are let through within any restart_window.
  rt::Duration restart_window = std::chrono::seconds(60);
  std::size_t restart_limit = 3;
  // The pause between letting an automatic restart through and its start.
  rt::Duration restart_pause = std::chrono::seconds(2);
};

}  // namespace tovik::sales_agent
