#include "platform/ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/file_read.h"

namespace tovik::platform {
namespace {

constexpr std::string_view kListenState = "0A";

template <typename T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && ptr == text.data() + text.size();
}

template <typename T>
bool parse_dec(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The fields of one line, split at runs of blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

namespace {

// The kernel prints an address as the hexadecimal form of its 32-bit words as they lie in memory (one word for IPv4,
// four for IPv6), the bytes of each in network order; the port is printed in host order.
using AddressWords = std::array<std::uint32_t, 4>;

AddressWords words_of(const void* bytes, std::size_t size) {
  AddressWords w{};
  std::memcpy(w.data(), bytes, size);
  return w;
}

// The inodes of the listeners of the port in a /proc/net/tcp or tcp6 text whose address is one of `v4` (for
// IPv4 lines) or `v6` (for IPv6 lines).
std::vector<std::uint64_t> listener_inodes(std::string_view text, std::uint16_t port,
                                           const std::vector<AddressWords>& v4, const std::vector<AddressWords>& v6) {
  std::vector<std::uint64_t> out;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    auto f = fields_of(line);
    // sl, local address, remote address, state, tx:rx queues, timer, retransmits, uid, timeout, inode.
    if (f.size() < 10 || f[3] != kListenState) continue;
    auto colon = f[1].find(':');
    if (colon != 8 && colon != 32) continue;
    AddressWords addr{};
    bool parsed = true;
    for (std::size_t i = 0; i * 8 < colon; ++i) parsed = parsed && parse_hex(f[1].substr(i * 8, 8), addr[i]);
    std::uint16_t p = 0;
    std::uint64_t inode = 0;
    if (!parsed || !parse_hex(f[1].substr(colon + 1), p) || p != port) continue;
    const auto& holders = colon == 8 ? v4 : v6;
    if (std::find(holders.begin(), holders.end(), addr) == holders.end()) continue;
    if (!parse_dec(f[9], inode) || inode == 0) continue;
    out.push_back(inode);
  }
  return out;
}

AddressWords ipv6_any() { return words_of(&in6addr_any, 16); }

// Whether a socket of ours could bind 127.0.0.1:port now, as a server about to listen there would (address reuse
// on, so connections in TIME_WAIT do not count). Any failure, a port in use or another, answers false.
bool ipv4_loopback_port_bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

std::vector<std::uint64_t> loopback_listener_inodes(std::string_view text, std::uint16_t port) {
  const in_addr v4_loopback{htonl(INADDR_LOOPBACK)};
  const in_addr v4_any{htonl(INADDR_ANY)};
  in6_addr v6_mapped_loopback{};
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6_mapped_loopback);
  return listener_inodes(text, port, {words_of(&v4_loopback, 4), words_of(&v4_any, 4)},
                         {ipv6_any(), words_of(&v6_mapped_loopback, 16)});
}

std::vector<std::uint64_t> ipv6_any_listener_inodes(std::string_view text, std::uint16_t port) {
  return listener_inodes(text, port, {}, {ipv6_any()});
}

std::optional<std::uint32_t> find_listening_pid(std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  for (const char* table_path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A kernel without IPv6 has no tcp6 table: its IPv4 listeners still count.
    auto table = read_whole_file(table_path);
    if (!table) continue;
    auto found = loopback_listener_inodes(*table, port);
    // A listener on "::" that lets 127.0.0.1:port be bound is IPv6-only: it does not hold the port.
    const auto any = ipv6_any_listener_inodes(*table, port);
    if (!any.empty() && ipv4_loopback_port_bindable(port))
      std::erase_if(found,
                    [&any](std::uint64_t inode) { return std::find(any.begin(), any.end(), inode) != any.end(); });
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  if (inodes.empty()) return std::nullopt;

  std::vector<std::string> wanted;
  for (auto inode : inodes) wanted.push_back(fmt::format("socket:[{}]", inode));
  // The lowest owner of each wanted socket.
  std::vector<std::optional<std::uint32_t>> owner(wanted.size());

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  char link[64];
  while (dirent* e = ::readdir(proc)) {
    std::uint32_t pid = 0;
    if (!parse_dec(std::string_view(e->d_name), pid)) continue;
    std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      std::string fd_path = fmt::format("{}/{}", fd_dir, fe->d_name);
      ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof link)) continue;
      std::string_view target(link, static_cast<std::size_t>(n));
      if (!target.starts_with("socket:[")) continue;
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (target == wanted[i] && (!owner[i] || pid < *owner[i])) owner[i] = pid;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  for (const auto& o : owner) {
    if (o) return o;
  }
  return std::nullopt;
}

}  // namespace tovik::platform
