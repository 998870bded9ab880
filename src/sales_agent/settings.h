// Every port, interval and limit of the sales agent's host, with their defaults, in one place. Tests shorten
// them; nothing else changes them.
#pragma once

#include <chrono>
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
};

}  // namespace tovik::sales_agent
