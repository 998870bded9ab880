// The proxy variables given to the Python children that reach the network (the gateway, the agent backends
// and the sales agent; never the ACP adapter).
//
// The list repeats the proxy variables the application was started with, adds the user's system proxy when
// none was given, and a loopback exclusion list when none was given. Passwords in proxy addresses are
// redacted in the log lines; the children get the values as they are.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_proxy_source.h"

namespace tovik::state {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The default exclusion list: "localhost,127.0.0.1,::1".
inline constexpr std::string_view kDefaultNoProxy = "localhost,127.0.0.1,::1";

// Trimmed; "http://" put in front unless it holds "://".
std::string normalize_proxy_url(std::string_view text);

// The address with the password of its user part replaced by "***": "http://u:***@host:3128"; a password that
// holds a raw "/", "?", "#" or "@" is hidden whole (core::redact_url_password).
std::string redact_proxy_url(std::string_view value);

// `[("NAME", "value"), ...]`, each text quoted with its quotes and backslashes escaped.
std::string debug_pairs(const EnvPairs& pairs);

// The list for one child, in order: inherited proxy variables, the system proxy when no proxy variable was
// inherited, the default exclusions when no exclusion variable was inherited. Never fails. Logs each step
// (INFO, target vantor_tovik_lib::net).
EnvPairs apply_system_proxy_env();
// The same with the environment and the system settings given.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvPairs apply_system_proxy_env(const EnvLookup& env, const platform::SystemProxySource& system);

}  // namespace tovik::state
