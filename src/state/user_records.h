// The signed-in user's records: the AI-gateway model credentials handed out at sign-in, the user held in memory,
// and the user as the page sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"

namespace tovik::state {

// One AI-gateway model credential from the backend.
struct GatewayModelEntry {
  std::string provider_id;
  std::string model_id;
  std::string api_key;
  std::string base_url;
  std::optional<std::string> api;
  friend bool operator==(const GatewayModelEntry&, const GatewayModelEntry&) = default;
};
constexpr auto json_record(json::Tag<GatewayModelEntry>) {
  using R = GatewayModelEntry;
  return json::record<R>("GatewayModelEntry", json::field<&R::provider_id>("providerId"),
                         json::field<&R::model_id>("modelId"), json::field<&R::api_key>("apiKey"),
                         json::field<&R::base_url>("baseUrl"), json::field<&R::api>("api"));
}

// The signed-in user in memory. Read from the session file at start; never written as JSON.
struct CurrentUser {
  std::string token;
  std::int64_t user_id = 0;
  std::string email;
  std::string name;
  std::string avatar;
  bool is_new = false;
  std::vector<GatewayModelEntry> gateway_model_list;
  // Only for a user signed in during this run: the "lumeral" entry's key and base URL. Never in JSON.
  std::optional<std::string> lumeral_api_key;
  std::optional<std::string> lumeral_api_base_url;
  friend bool operator==(const CurrentUser&, const CurrentUser&) = default;
};
constexpr auto json_record(json::Tag<CurrentUser>) {
  using R = CurrentUser;
  return json::record<R>("CurrentUser", json::field<&R::token>("token"), json::field<&R::user_id>("userId"),
                         json::field<&R::email>("email"), json::field<&R::name>("name"),
                         json::field<&R::avatar>("avatar"), json::field<&R::is_new>("isNew"),
                         json::defaulted<&R::gateway_model_list>("gatewayModelList"));
}

// The user as the page sees it (and hands it back).
struct AuthUser {
  std::int64_t user_id = 0;
  std::string email;
  std::string name;
  std::string avatar;
  bool is_new = false;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};
constexpr auto json_record(json::Tag<AuthUser>) {
  using R = AuthUser;
  return json::record<R>("AuthUser", json::field<&R::user_id>("userId"), json::field<&R::email>("email"),
                         json::field<&R::name>("name"), json::field<&R::avatar>("avatar"),
                         json::field<&R::is_new>("isNew"));
}

AuthUser to_auth_user(const CurrentUser& user);

}  // namespace tovik::state
