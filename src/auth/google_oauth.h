// Google sign-in: the authorization URL, the callback loop on the loopback server, the code exchange at Google,
// the exchange of Google's ID token for a backend session, and the completion that hands the gateway credentials
// to the agent. The pages the callback answers with are in auth/login_pages.h.
//
// The grant is OAuth 2.0 authorization code with a loopback redirect, hardened with a random `state` (a callback
// without the attempt's state is answered like any other path and the wait goes on) and PKCE (S256 challenge in
// the URL, verifier in the exchange). The state and the verifier are never logged.
//
// The OAuth client and Google's endpoints are settings: the environment ("VANTOR_TOVIK_GOOGLE_CLIENT_ID",
// "VANTOR_TOVIK_GOOGLE_CLIENT_SECRET", "VANTOR_TOVIK_GOOGLE_AUTH_URL", "VANTOR_TOVIK_GOOGLE_TOKEN_URL"), else the
// values fixed when the program was built (CMake TOVIK_DEFAULT_GOOGLE_CLIENT_ID, TOVIK_DEFAULT_GOOGLE_CLIENT_SECRET),
// else, for the endpoints only, Google's own.
//
// Everything here is blocking and runs on a blocking-pool thread; the shell is used only to bring the main window
// forward (which the shell posts to the main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/api_client.h"
#include "auth/auth_error.h"
#include "auth/callback_server.h"
#include "core/json_record.h"
#include "core/records.h"
#include "core/result.h"
#include "shell/shell.h"
#include "state/user_records.h"

namespace tovik::auth {

// The callback server listens on both loopback addresses at this port (`CallbackServer::bind_loopback`): the redirect
// URI names it with the host localhost, which a browser tries at ::1 first.
inline constexpr std::uint16_t kOAuthCallbackPort = 2890;
inline constexpr std::string_view kCallbackPath = "/callback/googlelogin";
inline constexpr std::string_view kOAuthScope = "openid email profile";
inline constexpr std::string_view kLoginSuccessDeepLink = "tovik://oauth/login-success";
inline constexpr std::chrono::seconds kGoogleRequestLimit{15};
inline constexpr std::chrono::seconds kBackendLoginLimit{20};
inline constexpr std::string_view kLumeralProvider = "lumeral";

// "http://localhost:{port}/callback/googlelogin".
std::string redirect_uri(std::uint16_t port = kOAuthCallbackPort);

struct GoogleOAuthSettings {
  std::string client_id;
  std::string client_secret;
  std::string authorization_endpoint;  // Google's authorization endpoint
  std::string token_endpoint;          // Google's token endpoint
};
// Read afresh on every call (see the top of this file). An empty client id means sign-in is not configured.
GoogleOAuthSettings google_oauth_settings();

// The secrets of one sign-in attempt: 32 random bytes each, base64url without padding.
struct OAuthAttempt {
  std::string state;
  std::string code_verifier;
};
// Fails only when the system's random source fails.
Result<OAuthAttempt> new_oauth_attempt();
// The S256 challenge of a verifier: base64url (no padding) of its SHA-256.
std::string code_challenge(std::string_view verifier);

// The authorization endpoint with client_id, redirect_uri, response_type=code, scope, access_type=offline,
// prompt=select_account, state, code_challenge and code_challenge_method=S256, each value percent-encoded.
std::string build_google_auth_url(const GoogleOAuthSettings& settings, const OAuthAttempt& attempt,
                                  std::uint16_t port = kOAuthCallbackPort);
// The same URL with the state's value left out, for the log.
std::string auth_url_for_log(std::string_view url);

// Trades the code at Google's token endpoint (a form POST with code, client_id, client_secret, redirect_uri,
// grant_type and code_verifier) for the ID token. Errors: Internal (client), Network ("google /token: ...",
// "read google /token body: ..."), TokenExchange ("{status}: {body}", "parse google token JSON: ...").
AuthResult<std::string> exchange_google_code(const GoogleOAuthSettings& settings, std::string_view code,
                                             std::string_view code_verifier, std::uint16_t port = kOAuthCallbackPort,
                                             std::chrono::seconds limit = kGoogleRequestLimit);

// ---------------------------------------------------------------------------------------------------------------
// The backend exchange.

// The "info" of the backend's sign-in answer.
struct GoogleLoginInfo {
  std::string token;
  std::string email;
  std::int64_t user_id = 0;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar_url;
  bool is_new = false;
  std::optional<std::vector<state::GatewayModelEntry>> gateway_model_list;
  // The older single-model form.
  std::optional<std::string> ai_gateway_token;
  std::optional<std::string> ai_gateway_baseurl;
  std::optional<std::string> model_name;
  friend bool operator==(const GoogleLoginInfo&, const GoogleLoginInfo&) = default;
};
constexpr auto json_record(json::Tag<GoogleLoginInfo>) {
  using R = GoogleLoginInfo;
  return json::record<R>(
      "GoogleLoginInfo", json::field<&R::token>("token"), json::field<&R::email>("email"),
      json::field<&R::user_id>("userId"), json::field<&R::nickname>("nickname"),
      json::field<&R::avatar_url>("avatarUrl"), json::field<&R::is_new>("isNew"),
      json::field<&R::gateway_model_list>("gatewayModelList"), json::field<&R::ai_gateway_token>("aiGatewayToken"),
      json::field<&R::ai_gateway_baseurl>("aiGatewayBaseurl"), json::field<&R::model_name>("modelName"));
}
using GoogleLoginResponse = core::TovikBackendResponse<GoogleLoginInfo>;

// POST {api_base_url}/open/google/login with {"credential": id_token}. Errors: Internal (client), Network
// ("tovik login: ...", "read tovik login body: ..."), BackendLogin ("HTTP {status}: {body}",
// "invalid JSON: {why}: {body}", and check_login_response's), TokenExpired.
AuthResult<GoogleLoginInfo> backend_google_login(std::string_view id_token,
                                                 std::chrono::seconds limit = kBackendLoginLimit);
// code "1" and state "success": the info ("missing info field" without one); code "401": TokenExpired; else
// BackendLogin with the message, or "unknown backend error".
AuthResult<GoogleLoginInfo> check_login_response(GoogleLoginResponse response);
// gatewayModelList when it has entries; else one "lumeral" entry from the older keys when all three are
// non-empty; else nothing.
std::vector<state::GatewayModelEntry> login_model_entries(const GoogleLoginInfo& info);
const state::GatewayModelEntry* find_lumeral_entry(const std::vector<state::GatewayModelEntry>& entries);
std::vector<std::string> gateway_provider_names(const std::vector<state::GatewayModelEntry>& entries);
// "{website}#token={percent-encoded token}", and "&new=1" for a new account.
std::string website_token_url(std::string_view website, std::string_view token, bool is_new);

struct CompletedSignIn {
  state::CurrentUser user;
  std::string website_token_url;
};
// Builds the user, writes the agent's gateway credentials (auth.json, config.yaml, and .env when there are
// entries; each failure logged and skipped), brings the main window forward and forms the website link. Never
// fails.
CompletedSignIn complete_google_sign_in(shell::Shell& shell, const GoogleLoginInfo& info);

// ---------------------------------------------------------------------------------------------------------------
// The callback loop.

struct CallbackLoopOptions {
  // Counted from the start of the loop; requests on other paths do not move it.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(120);
};

// Waits on the bound server for Google's redirect and completes the sign-in: other paths, targets that do not form
// a URL ("*", an absolute form) and the callback path without the attempt's state get 404 "not found" and the
// wait goes on; an "error" parameter or a missing code
// gets the failure page and Cancelled; then the code exchange, the backend exchange and the completion, the
// success page and the user. The 404 answers are written in the background while the loop goes on waiting (a peer
// that does not read its answer never holds it up); the callback's page is written before the loop returns. The
// server is closed when it returns.
AuthResult<state::CurrentUser> oauth_callback_loop(std::unique_ptr<CallbackServer> server, shell::Shell& shell,
                                                   const GoogleOAuthSettings& settings, const OAuthAttempt& attempt,
                                                   CallbackLoopOptions options = {});

}  // namespace tovik::auth
