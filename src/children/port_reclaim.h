// Taking back a loopback port from an orphan of an earlier run: who holds the port, whether the application may
// end it, ending it and waiting for the port. Shared by the hosts of the gateway, the agent backends and the sales
// agent; each turns the outcome into its own texts.
//
// A holder is ended only when its image name looks like Python or uvicorn and the child registry lists its id
// with the start time it still has, so a program the application did not start is never ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/runtime.h"

namespace tovik::children {

// True as soon as no listener holds 127.0.0.1:port or 0.0.0.0:port (the first look is at once, each on the
// blocking pool), false once `limit` has passed since the call; a zero limit answers false without looking.
rt::Task<bool> wait_port_free(std::uint16_t port, rt::Duration limit,
                              rt::Duration poll_interval = std::chrono::milliseconds(150));

// The process listening on a port: its id and image name ("unknown" when it cannot be learned).
struct PortHolder {
  std::uint32_t pid = 0;
  std::string name;
  friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

namespace port_reclaim {
// No listener was found: the port counts as free.
struct NoHolder {};
// The holder is not an orphan of ours; it was left running.
struct Foreign {
  PortHolder holder;
};
// Ending the orphan failed; error is the system's reason.
struct KillFailed {
  PortHolder holder;
  std::string error;
};
// The orphan was ended but the port was still held when the limit passed.
struct StillHeld {
  PortHolder holder;
};
// The orphan was ended and the port is free.
struct Reclaimed {
  PortHolder holder;
};
}  // namespace port_reclaim
using PortReclaim = std::variant<port_reclaim::NoHolder, port_reclaim::Foreign, port_reclaim::KillFailed,
                                 port_reclaim::StillHeld, port_reclaim::Reclaimed>;

// The start time the child registry lists for pid; none when the registry cannot be found or lists no start time
// for it. Blocks.
std::optional<std::uint64_t> recorded_start_time(std::uint32_t pid);

// Looks for the port's holder and ends it when it is a recorded Python-like orphan (see above), then waits up to
// release_limit for the port. Blocking work runs on the blocking pool.
rt::Task<PortReclaim> reclaim_port(std::uint16_t port, rt::Duration release_limit,
                                   rt::Duration poll_interval = std::chrono::milliseconds(150));

}  // namespace tovik::children
