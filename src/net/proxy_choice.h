// Picking the proxy of one request from a list of proxy variables ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
// "NO_PROXY" and their lower-case forms), as state::apply_system_proxy_env gives them for the system proxy.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::net {

using ProxyEnv = std::vector<std::pair<std::string, std::string>>;

struct ProxyChoice {
  std::string proxy;     // empty: none
  std::string no_proxy;  // empty: none
};

// For a URL of scheme ("http" or "https"): "HTTPS_PROXY" or "HTTP_PROXY", else "ALL_PROXY"; the upper-case name
// before the lower-case one, blank values skipped, values trimmed. The exclusions from "NO_PROXY".
ProxyChoice choose_proxy(const ProxyEnv& env, std::string_view scheme);

}  // namespace tovik::net
