// Who holds a loopback TCP port: IPv4 listeners on 127.0.0.1 or 0.0.0.0, read from /proc/net/tcp, and the
// process whose descriptor table holds the listening socket.
//
// Only processes whose descriptor tables we may read are seen (all of them for root, our user's otherwise);
// a listener owned by a process we cannot inspect counts as no holder. IPv6 listeners are not looked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovik::platform {

// The socket inodes of the listeners on exactly 127.0.0.1:port or 0.0.0.0:port in a /proc/net/tcp text, in
// the order of its lines. Lines that do not parse are passed over.
std::vector<std::uint64_t> loopback_listener_inodes(std::string_view proc_net_tcp, std::uint16_t port);

// The process holding the first such listener of our network namespace that has a visible owner; when several
// processes share the socket, the lowest id. Nothing when the port has no listener or /proc cannot be read.
std::optional<std::uint32_t> find_listening_pid(std::uint16_t port);

}  // namespace tovik::platform
