#include "platform/ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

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

std::vector<std::uint64_t> loopback_listener_inodes(std::string_view text, std::uint16_t port) {
  // The kernel prints an address as the hexadecimal form of its 32-bit value in memory, which holds the bytes
  // in network order; the port is printed in host order.
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  const std::uint32_t any = htonl(INADDR_ANY);
  std::vector<std::uint64_t> out;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    auto f = fields_of(line);
    // sl, local address, remote address, state, tx:rx queues, timer, retransmits, uid, timeout, inode.
    if (f.size() < 10 || f[3] != kListenState) continue;
    auto colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    std::uint32_t addr = 0;
    std::uint16_t p = 0;
    std::uint64_t inode = 0;
    if (colon != 8 || !parse_hex(f[1].substr(0, colon), addr) || !parse_hex(f[1].substr(colon + 1), p)) continue;
    if (p != port || (addr != loopback && addr != any)) continue;
    if (!parse_dec(f[9], inode) || inode == 0) continue;
    out.push_back(inode);
  }
  return out;
}

std::optional<std::uint32_t> find_listening_pid(std::uint16_t port) {
  auto table = read_whole_file("/proc/net/tcp");
  if (!table) return std::nullopt;
  auto inodes = loopback_listener_inodes(*table, port);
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
