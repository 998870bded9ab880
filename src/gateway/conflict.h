// Port-holder tools: who holds a loopback port the application needs, whether it is a sibling agent gateway,
// ending the holder, and waiting until the port is free. They keep no state; any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/runtime.h"

namespace tovik::gateway {

// A foreign process holding a port: its id, its image name (or "unknown") and the port.
struct PortConflict {
  std::uint32_t pid = 0;
  std::string name;
  std::uint16_t port = 0;

  friend bool operator==(const PortConflict&, const PortConflict&) = default;
};

struct ConflictTimings {
  // The pause between two looks at the port while waiting for it to be free.
  rt::Duration poll_interval = std::chrono::milliseconds(150);
  // The whole sibling probe: connection, answer and body.
  rt::Duration sibling_probe_limit = std::chrono::milliseconds(700);
};

// The process listening on 127.0.0.1:port or 0.0.0.0:port (IPv4, exact port); none when there is none or it
// cannot be seen. Blocks while it reads /proc.
std::optional<std::uint32_t> find_listening_pid(std::uint16_t port);

// The image name of a process (the file name of its program); none when it cannot be learned. Blocks.
std::optional<std::string> process_image_name(std::uint32_t pid);

// Ends a process by id with SIGKILL. Fails with "invoke taskkill: {}", the placeholder holding the reason
// (the system's error, or the refusal to end process 1 or below, or the application itself). Blocks.
Result<void> taskkill_pid(std::uint32_t pid);

// True as soon as no listener holds the port (the first look is at once), false once `limit` has passed since
// the call; a zero limit answers false without looking.
rt::Task<bool> wait_port_free(std::uint16_t port, rt::Duration limit, ConflictTimings timings = {});

// Whether the holder of the port is a sibling agent gateway: GET "http://127.0.0.1:{port}/health" without any
// proxy, whose body contains "vantor-agent" (any status). Any failure, or no answer within the limit: not a
// sibling. Blocks.
bool is_sibling_agent(std::uint16_t port, rt::Duration limit);

// None when the port is free or held by a sibling agent gateway (logged at INFO); otherwise the holder
// (logged at WARN "foreign process holds gateway port").
rt::Task<std::optional<PortConflict>> probe_port_conflict(std::uint16_t port, ConflictTimings timings = {});

}  // namespace tovik::gateway
