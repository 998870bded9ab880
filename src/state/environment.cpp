/*
 * Resolves each setting by falling through layers: the process environment, the build's values,
 * then constants here. A layer whose value is blank or not understood is passed over, not
 * reported. The overloads without parameters forward build_defaults(), while the others let the
 * caller supply the build's values. The result of app_env picks the last fallback for the URLs and
 * the channel, and the folder of the session file, so changing it moves several answers at once.
 */
#include "state/environment.h"

#include "core/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/known_folders.h"

// Build-time defaults, set from CMake; empty means the build fixes none.
#ifndef TOVIK_DEFAULT_ENV
#define TOVIK_DEFAULT_ENV ""
#endif
#ifndef TOVIK_DEFAULT_WEBSITE_URL
#define TOVIK_DEFAULT_WEBSITE_URL ""
#endif
#ifndef TOVIK_DEFAULT_API_BASE_URL
#define TOVIK_DEFAULT_API_BASE_URL ""
#endif
#ifndef TOVIK_DEFAULT_VERSION_CHANNEL
#define TOVIK_DEFAULT_VERSION_CHANNEL ""
#endif

namespace tovik::state {
namespace {

// resolve_url returns these four untrimmed, so they must not end in a slash.
constexpr std::string_view kProductionWebsite = "https://www.norquil.com";
constexpr std::string_view kUatWebsite = "https://uat.norquil.com";
constexpr std::string_view kProductionApi = "https://api.norquil.com";
constexpr std::string_view kUatApi = "https://uat-api.norquil.com";

using core::trim_white_space;
using core::valid_utf8;

// A value of only blanks and slashes, such as " // ", trims to empty and counts as not set, so the
// next layer is tried. The environment is worked out only when both the variable and the build
// give nothing.
std::string resolve_url(const char* variable, std::string_view built, std::string_view production_default,
                        std::string_view uat_default, const BuildDefaults& defaults) {
  if (auto v = core::utf8_env(variable)) {
    if (auto url = trim_trailing_slashes(*v); !url.empty()) return url;
  }
  if (auto url = trim_trailing_slashes(built); !url.empty()) return url;
  return std::string(app_env(defaults) == AppEnv::Production ? production_default : uat_default);
}

}  // namespace

std::string_view app_env_name(AppEnv env) {
  switch (env) {
    case AppEnv::Production:
      return "production";
    case AppEnv::Uat:
      return "uat";
    case AppEnv::Dev:
      return "dev";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "production";
}

BuildDefaults build_defaults() {
  return {TOVIK_DEFAULT_ENV, TOVIK_DEFAULT_WEBSITE_URL, TOVIK_DEFAULT_API_BASE_URL, TOVIK_DEFAULT_VERSION_CHANNEL};
}

// An unknown word gives none instead of production, which lets app_env go on to its next source.
// For example " Prod " is trimmed and lowered to "prod" and gives Production, while "staging"
// gives none.
std::optional<AppEnv> parse_app_env(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  std::string word(trim_white_space(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "production" || word == "prod") return AppEnv::Production;
  if (word == "uat") return AppEnv::Uat;
  if (word == "dev") return AppEnv::Dev;
  return std::nullopt;
}

AppEnv app_env() { return app_env(build_defaults()); }

AppEnv app_env(const BuildDefaults& defaults) {
  if (auto v = core::utf8_env("VANTOR_TOVIK_ENV")) {
    if (auto env = parse_app_env(*v)) return *env;
  }
  return parse_app_env(defaults.environment).value_or(AppEnv::Production);
}

std::string_view app_identifier(AppEnv env) {
  switch (env) {
    case AppEnv::Production:
      return "com.norquil.vantor-tovik";
    case AppEnv::Uat:
      return "com.norquil.vantor-tovik.uat";
    case AppEnv::Dev:
      return "com.norquil.vantor-tovik.dev";
  }
  return "com.norquil.vantor-tovik";
}

std::string trim_trailing_slashes(std::string_view text) {
  std::string_view s = trim_white_space(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string website_url() { return website_url(build_defaults()); }
std::string website_url(const BuildDefaults& defaults) {
  return resolve_url("VANTOR_TOVIK_WEBSITE_URL", defaults.website_url, kProductionWebsite, kUatWebsite, defaults);
}

std::string api_base_url() { return api_base_url(build_defaults()); }
std::string api_base_url(const BuildDefaults& defaults) {
  return resolve_url("VANTOR_TOVIK_API_BASE_URL", defaults.api_base_url, kProductionApi, kUatApi, defaults);
}

std::string version_channel() { return version_channel(build_defaults()); }
std::string version_channel(const BuildDefaults& defaults) {
  if (auto v = core::utf8_env("VANTOR_TOVIK_VERSION_CHANNEL")) {
    if (auto channel = trim_white_space(*v); !channel.empty()) return std::string(channel);
  }
  // The build's value does not come through utf8_env as the variable does, so its encoding is
  // checked here.
  if (valid_utf8(defaults.version_channel)) {
    if (auto channel = trim_white_space(defaults.version_channel); !channel.empty()) return std::string(channel);
  }
  return app_env(defaults) == AppEnv::Production ? "production" : "uat";
}

std::filesystem::path tovik_home_dir() {
  for (const char* name : {"TOVIK_HOME", "VANTOR_HOME"}) {
    // Read as raw bytes, without the UTF-8 check the settings above get. A variable that is set
    // but empty falls through to the next name.
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::filesystem::path(v);
  }
  if (auto home = platform::home_dir()) return *home / ".tovik";
  // With no home folder known, the result depends on the process's working directory.
  return ".tovik";
}

Result<std::filesystem::path> app_data_dir() {
  return TRY(platform::roaming_data_dir()) / app_identifier(AppEnv::Production);
}

// Follows the running environment, where app_data_dir is fixed to the production identifier. In
// uat the session file therefore lies in the folder ending in ".uat" while the application data
// stays in the production folder; the two share a folder only in production.
std::optional<std::filesystem::path> startup_auth_store_path() {
  auto roaming = platform::roaming_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / app_identifier(app_env()) / "auth.json";
}

}  // namespace tovik::state
