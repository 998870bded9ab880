// The AI-gateway credentials of the signed-in user, written into the agent home where the agent reads them:
//
//   auth.json    the agent's credential pool, one credential per provider (write_gateway_credentials)
//   config.yaml  the agent's default model, a line edit of the top-level "model:" block (write_default_model)
//   .env         the lumeral provider's three lines (write_gateway_provider_env)
//
// Every file is replaced through a temporary sibling and a rename, so the agent never reads a half-written one;
// auth.json and .env hold keys and are owner-only (0600). A value that would be written into a line of .env or
// config.yaml and holds a line break or NUL is refused, since it could add lines or keys of its own.
//
// The agent home is tovik_home_dir(). All of it is synchronous file work with no lock of its own (the last writer
// wins); config.yaml is edited under its store's lock, shared with the other writers of that file. Any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "state/user_records.h"

namespace tovik::auth {

// The lumeral provider's base URL as its chat clients expect it: trimmed, trailing "/" removed, a doubled
// "/v1/v1" ending reduced to one "/v1".
std::string lumeral_base_url(std::string_view base_url);

// The provider's media base URL: trimmed, trailing "/" removed, one "/anthropic" or "/v1" ending removed, then
// "/v1" appended.
std::string lumeral_media_base_url(std::string_view base_url);

// Sets LUMERAL_API_KEY, LUMERAL_BASE_URL and LUMERAL_MEDIA_BASE_URL in the agent home's ".env" from the first
// "lumeral" entry (every matching line replaced, missing ones appended, other lines kept byte for byte). Without a
// lumeral entry nothing is touched. The home folder is not created here.
// Errors: "read .env", "write .env", or a refused value.
Result<void> write_gateway_provider_env(const std::vector<state::GatewayModelEntry>& entries);

// Makes the first entry's "{providerId}/{modelId}" the agent's default model in the agent home's "config.yaml",
// through set_default_model (auth/default_model_edit.h): one line of the top-level "model:" block, checked as the
// agent reads the file. A file that cannot be read as text, or whose edit is refused, is left as it is and the
// reason answered ("refusing to write {path}: {reason}").
// Errors: "create Tovik home", "write config.yaml", or a refused value.
Result<void> write_default_model(const std::vector<state::GatewayModelEntry>& entries);

// Writes one credential per provider (from that provider's first entry) into the pool of the agent home's
// "auth.json", keeping every other key and provider; "active_provider" becomes the smallest provider id and
// "updated_at" the time `now`. A file that does not hold a JSON object is copied aside
// ("auth.json.unparseable-{UTC time}") before it is replaced.
// Errors: "create Tovik home", "read auth.json", "serialize auth.json", "write auth.json".
Result<void> write_gateway_credentials(const std::vector<state::GatewayModelEntry>& entries,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct PoolCredential {
  std::string access_token;
  std::string base_url;
  friend bool operator==(const PoolCredential&, const PoolCredential&) = default;
};

// The first "lumeral" credential of the agent home's "auth.json", when the file holds one with a text
// access_token and base_url. Never fails: anything else gives none.
std::optional<PoolCredential> read_lumeral_pool_credential();

// For a session restored at start: writes the three files from the session's entries unless auth.json already
// holds a lumeral credential. Stops at the first writer's error and answers it.
Result<void> restore_gateway_credentials(const std::vector<state::GatewayModelEntry>& entries,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The start-up step for a restored session: restore_gateway_credentials (its error logged as a warning), then the
// ".env" lumeral lines re-synced from the pool credential, whatever the restore did (errors dropped).
void sync_gateway_credentials_at_startup(const std::vector<state::GatewayModelEntry>& entries);

}  // namespace tovik::auth
