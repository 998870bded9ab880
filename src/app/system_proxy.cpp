/*
 * Works out the proxy variables as a list of name and value pairs; setting them is left to the
 * caller. Inherited variables are collected first and win: the system settings are read when no
 * proxy variable was usable, and the default exclusion list is added when no exclusion variable
 * was. Values from the settings are trimmed, split by scheme and given a URL scheme before they
 * join the list. Log lines pass the values through `redact_proxy_url`, while the returned pairs
 * keep them unchanged.
 */
#include "app/system_proxy.h"

#include <array>

#include "core/log.h"
#include "platform/env_overlay.h"
#include "platform/gio/gsettings_proxy_source.h"

namespace tovik::app {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib::net";

// Finding a `proxy` entry keeps the system settings from being consulted; an `exclusion` entry
// does not.
enum class Kind { proxy, exclusion };
struct Inherited {
  std::string_view name;
  Kind kind;
};
// The order here is the order of the inherited pairs in the result. Both spellings are looked up
// separately, so both may appear, even with different values.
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

// Decodes each sequence to its code point, since the byte pattern alone would let overlong forms
// through. For example C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9 and passes, while C0 80
// gives 0 in two bytes and is refused. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The Unicode white-space characters other than ASCII, in UTF-8.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s) {
  // Narrows `s` itself through the reference, one character per round, until neither an ASCII nor
  // a wide space is left at that end. The result is a view into the caller's buffer and must not
  // outlive it.
  auto strip = [&s](bool front) {
    for (;;) {
      if (s.empty()) return;
      if (ascii_space(front ? s.front() : s.back())) {
        front ? s.remove_prefix(1) : s.remove_suffix(1);
        continue;
      }
      // At most one wide space goes per round; the next round starts again with the ASCII test, so
      // mixed runs of both are removed.
      bool removed = false;
      auto try_one = [&](std::string_view w) {
        if (!removed && (front ? s.starts_with(w) : s.ends_with(w))) {
          front ? s.remove_prefix(w.size()) : s.remove_suffix(w.size());
          removed = true;
        }
      };
      for (auto w : kWideSpaces) try_one(w);
      for (auto w : kMoreWideSpaces) try_one(w);
      if (!removed) return;
    }
  };
  strip(true);
  strip(false);
  return s;
}

// Changes A to Z alone and ignores the locale, which is enough for variable names and scheme keys.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Escapes quotes, backslashes and line breaks so that a value cannot split its log line or blur
// where it ends.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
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
  std::string_view server = trim(settings->server);
  if (server.empty()) return {};
  std::optional<std::string> http, https;
  if (server.find('=') == std::string_view::npos) {
    http = https = normalize_proxy_url(server);
  } else {
    for (std::size_t pos = 0;;) {
      auto semi = server.find(';', pos);
      std::string_view entry =
          trim(server.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      // Splits at the first '=', so a later one stays in the value. Entries lacking a key or a
      // value are skipped.
      auto eq = entry.find('=');
      if (eq != std::string_view::npos) {
        std::string_view key = trim(entry.substr(0, eq));
        std::string_view value = trim(entry.substr(eq + 1));
        if (!key.empty() && !value.empty()) {
          std::string scheme = ascii_lower(key);
          // A later entry for the same scheme replaces an earlier one; other schemes are not used.
          if (scheme == "http") http = normalize_proxy_url(value);
          if (scheme == "https") https = normalize_proxy_url(value);
        }
      }
      if (semi == std::string_view::npos) break;
      // After a trailing ';' this equals the size, which `substr` accepts; the last entry is then
      // empty and the loop ends.
      pos = semi + 1;
    }
  }
  if (http && !https) https = http;
  if (https && !http) http = https;
  EnvPairs out;
  if (http) out.emplace_back("HTTP_PROXY", *http);
  if (https) out.emplace_back("HTTPS_PROXY", *https);
  return out;
}

}  // namespace

std::string normalize_proxy_url(std::string_view text) {
  std::string_view t = trim(text);
  if (t.find("://") != std::string_view::npos) return std::string(t);
  return "http://" + std::string(t);
}

std::string redact_proxy_url(std::string_view value) {
  std::size_t start = 0;
  if (auto scheme = value.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  std::size_t end = value.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = value.size();
  std::string_view authority = value.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(value);
  std::string out(value.substr(0, start + colon + 1));
  out += "***";
  out += value.substr(start + at);
  return out;
}

std::string debug_pairs(const EnvPairs& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + debug_quoted(pairs[i].first) + ", " + debug_quoted(pairs[i].second) + ")";
  }
  return out + "]";
}

EnvPairs apply_system_proxy_env(const EnvLookup& env, const platform::SystemProxySource& system) {
  EnvPairs out;
  bool took_proxy = false;
  bool took_exclusion = false;
  for (const auto& v : kInherited) {
    auto value = env(v.name);
    // An unset, blank or undecodable variable counts as absent, so it does not hold back the
    // system settings or the default exclusions.
    if (!value || !valid_utf8(*value) || trim(*value).empty()) continue;
    log::info(kTarget, fmt::format("[proxy] inherited env: {}={}", v.name, redact_proxy_url(*value)));
    out.emplace_back(std::string(v.name), *value);
    if (v.kind == Kind::proxy) took_proxy = true;
    if (ascii_lower(v.name) == "no_proxy") took_exclusion = true;
  }
  // One inherited proxy variable is enough to skip the settings, even ALL_PROXY alone; the two
  // sources are not mixed.
  if (!took_proxy) {
    auto detected = system_proxy_pairs(system);
    if (!detected.empty()) {
      log::info(kTarget, fmt::format("[proxy] detected Windows system proxy: {}", debug_pairs(redacted(detected))));
      out.insert(out.end(), detected.begin(), detected.end());
    }
  }
  if (!took_exclusion) {
    log::info(kTarget, fmt::format("[proxy] adding default NO_PROXY={}", kDefaultNoProxy));
    // Added under both spellings, since programs differ in which one they read.
    out.emplace_back("NO_PROXY", std::string(kDefaultNoProxy));
    out.emplace_back("no_proxy", std::string(kDefaultNoProxy));
  }
  log::info(kTarget, fmt::format("[proxy] final env vars: {}", debug_pairs(redacted(out))));
  return out;
}

EnvPairs apply_system_proxy_env() {
  // Built on the first call and kept for later ones.
  static const platform::GSettingsProxySource system;
  return apply_system_proxy_env([](std::string_view name) { return platform::env_var(name); }, system);
}

}  // namespace tovik::app
