/*
 * Builds a list of proxy variables from three sources: inherited variables, then the system
 * settings if no proxy was inherited, then a default exclusion list if none was inherited. The
 * list is returned, and the process's own environment is left unchanged. Returned values keep
 * their passwords; redaction is applied only to what is logged.
 */
#include "state/system_proxy.h"

#include <array>

#include "core/log.h"
#include "core/text.h"
#include "core/url_redaction.h"
#include "platform/env_overlay.h"
#include "platform/gio/gsettings_proxy_source.h"

namespace tovik::state {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib::net";

enum class Kind { proxy, exclusion };
struct Inherited {
  std::string_view name;
  Kind kind;
};
// Each spelling is looked up and passed on under its exact name, and this order is the order in
// the result.
constexpr std::array<Inherited, 8> kInherited = {{
    {"HTTP_PROXY", Kind::proxy},
    {"HTTPS_PROXY", Kind::proxy},
    {"http_proxy", Kind::proxy},
    {"https_proxy", Kind::proxy},
    {"NO_PROXY", Kind::exclusion},
    {"no_proxy", Kind::exclusion},
    {"ALL_PROXY", Kind::proxy},
    {"all_proxy", Kind::proxy},
}};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pairs as logged: every value with its password redacted.
EnvPairs redacted(const EnvPairs& pairs) {
  EnvPairs out;
  for (const auto& [k, v] : pairs) out.emplace_back(k, redact_proxy_url(v));
  return out;
}

// The HTTP and HTTPS proxy from the system settings; none when they are off or unusable.
EnvPairs system_proxy_pairs(const platform::SystemProxySource& system) {
  auto settings = system.read();
  if (!settings || !settings->enabled) return {};
  std::string_view server = core::trim_white_space(settings->server);
  if (server.empty()) return {};
  std::optional<std::string> http, https;
  // Text without "=" is one proxy for both schemes; otherwise it is a list split at ";". For
  // example "http=a:1; https=b:2; ftp=c:3" gives HTTP_PROXY from a:1 and HTTPS_PROXY from b:2, and
  // the ftp entry is ignored.
  if (server.find('=') == std::string_view::npos) {
    http = https = normalize_proxy_url(server);
  } else {
    for (std::size_t pos = 0;;) {
      auto semi = server.find(';', pos);
      std::string_view entry = core::trim_white_space(
          server.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      auto eq = entry.find('=');
      if (eq != std::string_view::npos) {
        std::string_view key = core::trim_white_space(entry.substr(0, eq));
        std::string_view value = core::trim_white_space(entry.substr(eq + 1));
        if (!key.empty() && !value.empty()) {
          std::string scheme = ascii_lower(key);
          // A later entry for the same scheme replaces an earlier one; other schemes are not used.
          if (scheme == "http") http = normalize_proxy_url(value);
          if (scheme == "https") https = normalize_proxy_url(value);
        }
      }
      if (semi == std::string_view::npos) break;
      // After a trailing ";" pos equals the text's length, which substr accepts and answers with
      // an empty view, so the loop ends without an entry.
      pos = semi + 1;
    }
  }
  // A proxy named for one scheme serves the other too: "https=b:2" alone fills both variables.
  if (http && !https) https = http;
  if (https && !http) http = https;
  EnvPairs out;
  if (http) out.emplace_back("HTTP_PROXY", *http);
  if (https) out.emplace_back("HTTPS_PROXY", *https);
  return out;
}

}  // namespace

std::string normalize_proxy_url(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  if (t.find("://") != std::string_view::npos) return std::string(t);
  // The prefix tells how to talk to the proxy itself, so a bare "host:8080" gets it for
  // HTTPS_PROXY as well.
  return "http://" + std::string(t);
}

std::string redact_proxy_url(std::string_view value) { return core::redact_url_password(value); }

// Prints values as given, so pairs must go through redacted() before they are logged. An empty
// list gives "[]".
std::string debug_pairs(const EnvPairs& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + core::debug_quote(pairs[i].first) + ", " + core::debug_quote(pairs[i].second) + ")";
  }
  return out + "]";
}

EnvPairs apply_system_proxy_env(const EnvLookup& env, const platform::SystemProxySource& system) {
  EnvPairs out;
  bool took_proxy = false;
  bool took_exclusion = false;
  for (const auto& v : kInherited) {
    auto value = env(v.name);
    // A blank or badly encoded value counts as not set, so an empty HTTP_PROXY does not keep the
    // system settings out.
    if (!value || !core::valid_utf8(*value) || core::trim_white_space(*value).empty()) continue;
    log::info(kTarget, fmt::format("[proxy] inherited env: {}={}", v.name, redact_proxy_url(*value)));
    out.emplace_back(std::string(v.name), *value);
    // One inherited proxy of any kind, even ALL_PROXY alone, rules out the system settings as a
    // whole; the two sources are not mixed.
    if (v.kind == Kind::proxy) took_proxy = true;
    if (ascii_lower(v.name) == "no_proxy") took_exclusion = true;
  }
  if (!took_proxy) {
    auto detected = system_proxy_pairs(system);
    if (!detected.empty()) {
      log::info(kTarget, fmt::format("[proxy] detected Windows system proxy: {}", debug_pairs(redacted(detected))));
      out.insert(out.end(), detected.begin(), detected.end());
    }
  }
  // Either spelling inherited is enough to keep both defaults out, and the missing spelling is
  // then not added.
  if (!took_exclusion) {
    log::info(kTarget, fmt::format("[proxy] adding default NO_PROXY={}", kDefaultNoProxy));
    out.emplace_back("NO_PROXY", std::string(kDefaultNoProxy));
    out.emplace_back("no_proxy", std::string(kDefaultNoProxy));
  }
  log::info(kTarget, fmt::format("[proxy] final env vars: {}", debug_pairs(redacted(out))));
  return out;
}

EnvPairs apply_system_proxy_env() {
  // The source object is made once, on the first call, but its settings are read again on each
  // call that finds no inherited proxy.
  static const platform::GSettingsProxySource system;
  return apply_system_proxy_env([](std::string_view name) { return platform::env_var(name); }, system);
}

}  // namespace tovik::state
