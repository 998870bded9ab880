#include "core/url_redaction.h"

#include <algorithm>
#include <cstddef>

namespace tovik::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A port: one to five digits, at most 65535.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) return false;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

// "host", "host:port", "[v6]" or "[v6]:port", holding no "@": what an authority without a user part looks like.
bool is_host_and_port(std::string_view text) {
  if (text.empty() || text.find('@') != std::string_view::npos) return false;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = text.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return true;
  return colon > 0 && is_port(text.substr(colon + 1));
}

}  // namespace

std::string redact_url_password(std::string_view url) {
  std::size_t start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  std::string_view rest = url.substr(start);
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  if (is_host_and_port(rest.substr(0, rest.find_first_of("/?#")))) return std::string(url);
  auto colon = rest.find(':');
  if (colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += rest.substr(at);
  return out;
}

}  // namespace tovik::core
