// Who holds a loopback TCP port: the listeners that take connections to 127.0.0.1:port, read from /proc/net/tcp
// and /proc/net/tcp6, and the process whose descriptor table holds the listening socket.
//
// Those listeners are the IPv4 ones on 127.0.0.1 or 0.0.0.0 and the IPv6 ones on "::ffff:127.0.0.1" or on "::". A
// listener on "::" takes IPv4 connections only when it is dual-stack (the default of many servers); one made
// IPv6-only (IPV6_V6ONLY) leaves 127.0.0.1:port free, and the tables do not tell the two apart, so a "::" listener
// counts only while a bind to 127.0.0.1:port fails. A listener on "::1" or another address leaves 127.0.0.1:port
// free. Only processes whose descriptor tables we may read are seen (all of them for root, our user's otherwise); a
// listener owned by a process we cannot inspect counts as no holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovik::platform {

// The socket inodes of the listeners on exactly 127.0.0.1:port or 0.0.0.0:port in a /proc/net/tcp text, or on
// [::]:port or [::ffff:127.0.0.1]:port in a /proc/net/tcp6 text, in the order of its lines. Lines that do not
// parse are passed over.
std::vector<std::uint64_t> loopback_listener_inodes(std::string_view proc_net_tcp, std::uint16_t port);

// The socket inodes of the listeners on exactly [::]:port in a /proc/net/tcp6 text, in the order of its lines.
std::vector<std::uint64_t> ipv6_any_listener_inodes(std::string_view proc_net_tcp6, std::uint16_t port);

// The process holding the first such listener of our network namespace that has a visible owner (IPv4 ones
// first); when several processes share the socket, the lowest id. Nothing when the port has no listener or /proc cannot be read.
std::optional<std::uint32_t> find_listening_pid(std::uint16_t port);

}  // namespace tovik::platform
