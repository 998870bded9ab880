// The bearer key of the agent gateway's local API: resolved once at start, written back to the agent home's
// ".env" (a secret file) so that the agent and the application agree on it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::auth {

struct ResolvedApiKey {
  std::string key;
  std::string source;  // "process_env", "user_dotenv" or "generated"
};

// The key from "API_SERVER_KEY", else from the ".env" of home, else a fresh random one. Logs where it came from
// (length and first characters only). Fails only when the system's random source fails.
Result<ResolvedApiKey> resolve_api_server_key(const std::filesystem::path& home);

// The first non-empty "API_SERVER_KEY" value of a ".env" text, as the reader sees it.
std::string api_key_from_dotenv(std::string_view text);

// The ".env" text with every key line replaced by "API_SERVER_KEY={key}" (or that line appended).
std::string rewrite_dotenv(std::string_view text, std::string_view key);

// 32 lower-case hexadecimal digits of a version-4 UUID from the system's random source.
Result<std::string> generate_api_key();

// Writes the key into home/.env (created 0600, its folder 0700 when made here).
Result<void> write_api_server_key_env(const std::filesystem::path& home, std::string_view key);

}  // namespace tovik::auth
