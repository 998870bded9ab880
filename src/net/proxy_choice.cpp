/*
 * Searches the passed list, not the process environment, once for the proxy and once for the
 * exclusions, through one shared lookup.
 */
#include "net/proxy_choice.h"

#include <optional>

#include "core/text.h"

namespace tovik::net {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

ProxyChoice choose_proxy(const ProxyEnv& env, std::string_view scheme) {
  auto find = [&env](std::string_view upper) -> std::optional<std::string> {
    // The name loop is the outer one, so the spelling decides before the position in the list; of
    // several non-blank entries under one name the first wins.
    for (const auto& name : {std::string(upper), ascii_lower(upper)}) {
      for (const auto& [k, v] : env) {
        if (k == name && !core::trim_white_space(v).empty()) return std::string(core::trim_white_space(v));
      }
    }
    return std::nullopt;
  };
  ProxyChoice out;
  auto proxy = find(scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (!proxy) proxy = find("ALL_PROXY");
  if (proxy) out.proxy = *proxy;
  if (auto no = find("NO_PROXY")) out.no_proxy = *no;
  return out;
}

}  // namespace tovik::net
