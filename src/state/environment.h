// The running environment (production, uat or dev), the backend and website endpoints, the update channel, and
// the folders several subsystems share: the agent's home, the application data folder and the session file.
//
// Every answer is computed afresh from the process environment and the build-time defaults; nothing is cached.
// Safe to call from any thread. A setting resolves in this order: the environment variable (only when its value
// is valid UTF-8), then the default fixed when the program was built, then the environment's own default.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::state {

enum class AppEnv { Production, Uat, Dev };

// "production", "uat" or "dev".
std::string_view app_env_name(AppEnv env);

// The values fixed when the program was built (CMake: TOVIK_DEFAULT_ENV, TOVIK_DEFAULT_WEBSITE_URL,
// TOVIK_DEFAULT_API_BASE_URL, TOVIK_DEFAULT_VERSION_CHANNEL). A value that trims to empty is not fixed.
struct BuildDefaults {
  std::string_view environment = {};
  std::string_view website_url = {};
  std::string_view api_base_url = {};
  std::string_view version_channel = {};
};
BuildDefaults build_defaults();

// Trims Unicode white space, lower-cases ASCII letters, then maps "production" and "prod", "uat", "dev".
std::optional<AppEnv> parse_app_env(std::string_view text);

// "VANTOR_TOVIK_ENV" when it parses, else the build's environment when it parses, else production.
AppEnv app_env();
AppEnv app_env(const BuildDefaults& defaults);

// "com.norquil.vantor-tovik", with ".uat" or ".dev" appended outside production.
std::string_view app_identifier(AppEnv env);

// Trims white space at both ends, then every "/" at the end.
std::string trim_trailing_slashes(std::string_view text);

// The maker's website and backend API base URLs: an https origin (and path), never empty, no trailing "/".
// "VANTOR_TOVIK_WEBSITE_URL" / "VANTOR_TOVIK_API_BASE_URL", else the build's URL, else the environment's default
// (dev uses the uat endpoints).
std::string website_url();
std::string website_url(const BuildDefaults& defaults);
std::string api_base_url();
std::string api_base_url(const BuildDefaults& defaults);

// The update channel: "VANTOR_TOVIK_VERSION_CHANNEL" trimmed (in its own case), else the build's channel, else
// "production" in production and "uat" otherwise. Never empty.
std::string version_channel();
std::string version_channel(const BuildDefaults& defaults);

// The agent's home folder: "TOVIK_HOME", else "VANTOR_HOME" (each when not empty, used unchanged), else ".tovik"
// in the user's home folder, else the relative ".tovik". Never created.
std::filesystem::path tovik_home_dir();

// The application's per-user data folder (registry, caches, settings): the roaming data folder joined with the
// production identifier, in every environment. Neither created nor checked.
Result<std::filesystem::path> app_data_dir();

// The session file "auth.json" in the roaming data folder joined with the running environment's identifier. This
// one path is where the session is read at start, read and written by the session store, and handed to the
// agent's children. None when the roaming data folder cannot be found. Neither created nor checked.
std::optional<std::filesystem::path> startup_auth_store_path();

}  // namespace tovik::state
