/*
 * Signs a user in through Google's authorization-code flow with PKCE and a redirect to a local
 * port. An attempt's state and verifier are drawn first; the browser URL carries the state and
 * only a hash of the verifier. The callback loop then waits for a redirect bearing that state,
 * trades its code for an id token and posts this token to the backend. The backend's reply becomes
 * the current user, and its gateway credentials are written to the agent home. The same attempt
 * and port must serve both the URL and the loop, or the state, verifier or redirect address will
 * not match.
 */
#include "auth/google_oauth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "auth/gateway_credentials.h"
#include "auth/login_pages.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "state/environment.h"
#include "state/windows.h"

// Build-time defaults of the OAuth client, set from CMake; empty means the build fixes none.
#ifndef TOVIK_DEFAULT_GOOGLE_CLIENT_ID
#define TOVIK_DEFAULT_GOOGLE_CLIENT_ID ""
#endif
#ifndef TOVIK_DEFAULT_GOOGLE_CLIENT_SECRET
#define TOVIK_DEFAULT_GOOGLE_CLIENT_SECRET ""
#endif

namespace tovik::auth {
namespace {

constexpr std::string_view kGoogleOAuthTarget = "vantor_tovik_lib::auth::google_oauth";
constexpr std::string_view kGoogleAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";
constexpr std::string_view kBackendLoginPath = "/open/google/login";

// The environment variable when set, valid UTF-8 and not blank, else the fallback; trimmed.
std::string setting(const char* variable, std::string_view fallback) {
  // A variable that is set but blank falls through to the default, so "  " cannot erase a built-in
  // value, while " abc " gives "abc". The result is empty when the fallback is empty too.
  if (auto value = core::utf8_env(variable)) {
    auto trimmed = core::trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(core::trim_white_space(fallback));
}

// PKCE wants base64 without padding and in the URL alphabet. 32 bytes encode to 44 characters
// ending in one "=", so 43 remain.
std::string base64url(std::string_view bytes) {
  std::string out = core::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// 32 random bytes become 43 characters, the shortest length PKCE accepts for a verifier; fewer
// bytes would break that use.
Result<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes reports success only as 1. On anything else the buffer must not be used, as it may
  // still hold its zeros.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("the system's random source failed");
  return base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The part of Google's token reply that is read.
struct GoogleTokenResponse {
  std::string id_token;
};
constexpr auto json_record(json::Tag<GoogleTokenResponse>) {
  return json::record<GoogleTokenResponse>("GoogleTokenResponse",
                                           json::field<&GoogleTokenResponse::id_token>("id_token"));
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the contents differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Used for both the authorization URL and the token request: Google rejects the code unless the
// two addresses are identical.
std::string redirect_uri(std::uint16_t port) { return fmt::format("http://localhost:{}{}", port, kCallbackPath); }

// The environment is read anew on each call, so a caller should keep one result for the whole
// attempt.
GoogleOAuthSettings google_oauth_settings() {
  GoogleOAuthSettings s;
  s.client_id = setting("VANTOR_TOVIK_GOOGLE_CLIENT_ID", TOVIK_DEFAULT_GOOGLE_CLIENT_ID);
  s.client_secret = setting("VANTOR_TOVIK_GOOGLE_CLIENT_SECRET", TOVIK_DEFAULT_GOOGLE_CLIENT_SECRET);
  s.authorization_endpoint = setting("VANTOR_TOVIK_GOOGLE_AUTH_URL", kGoogleAuthorizationEndpoint);
  s.token_endpoint = setting("VANTOR_TOVIK_GOOGLE_TOKEN_URL", kGoogleTokenEndpoint);
  return s;
}

// Two independent draws, because the state travels through the browser while the verifier stays in
// the process until the token request. If either draw fails, no attempt is returned.
Result<OAuthAttempt> new_oauth_attempt() {
  OAuthAttempt attempt;
  attempt.state = TRY(random_token());
  attempt.code_verifier = TRY(random_token());
  return attempt;
}

// The hash is taken over the verifier's text, not over the random bytes behind it, since Google
// repeats it on the text it receives. The 32-byte digest gives 43 characters.
std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string build_google_auth_url(const GoogleOAuthSettings& settings, const OAuthAttempt& attempt,
                                  std::uint16_t port) {
  const std::pair<std::string_view, std::string> pairs[] = {
      {"client_id", settings.client_id}, {"redirect_uri", redirect_uri(port)},
      {"response_type", "code"},         {"scope", std::string(kOAuthScope)},
      {"access_type", "offline"},        {"prompt", "select_account"},
      {"state", attempt.state},          {"code_challenge", code_challenge(attempt.code_verifier)},
      {"code_challenge_method", "S256"},
  };
  std::string url = settings.authorization_endpoint;
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : pairs) {
    url.push_back(sep);
    url += key;
    url.push_back('=');
    // Only values are encoded; the keys are fixed names that need none. Without this, the "://"
    // and "/" of the redirect address would stand raw in the query.
    url += core::percent_encode(value, core::kUnreservedKeptSet);
    sep = '&';
  }
  return url;
}

// Hides the state's value and keeps the rest readable: "?a=1&state=xyz&b=2" becomes
// "?a=1&state=<hidden>&b=2". The separator is part of the search key, so a parameter whose name
// merely ends in "state" is not matched.
std::string auth_url_for_log(std::string_view url) {
  std::string out(url);
  for (std::string_view key : {"?state=", "&state="}) {
    auto at = out.find(key);
    if (at == std::string::npos) continue;
    const auto from = at + key.size();
    // When the state is the last parameter there is no further "&", and the replacement runs to
    // the end of the text.
    const auto to = out.find('&', from);
    out.replace(from, to == std::string::npos ? std::string::npos : to - from, "<hidden>");
  }
  return out;
}

namespace {

// Sends one sign-in request on a client of its own with the given time limit; a transport failure names the step,
// as "{step}: ..." before the reply's head arrived and "read {step} body: ..." once it had.
AuthResult<HttpResponse> send_sign_in_request(const HttpRequest& request, std::chrono::seconds limit,
                                              std::string_view step) {
  auto client = login_http_client(static_cast<std::uint64_t>(limit.count()));
  if (!client) return std::unexpected(client.error());
  // Filled in by send, and read only after a failure to tell a lost connection from a reply that
  // broke off in its body.
  bool head_received = false;
  auto reply = (*client)->send(request, &head_received);
  // The client reports transport failures as Network with its own text.
  if (!reply && reply.error().kind() == AuthError::Kind::Network) {
    const auto& detail = reply.error().detail();
    return std::unexpected(AuthError::network(head_received ? fmt::format("read {} body: {}", step, detail)
                                                            : fmt::format("{}: {}", step, detail)));
  }
  // Replies of any HTTP status, and errors of other kinds, pass through unchanged; judging the
  // status is left to the callers.
  return reply;
}

}  // namespace

AuthResult<std::string> exchange_google_code(const GoogleOAuthSettings& settings, std::string_view code,
                                             std::string_view code_verifier, std::uint16_t port,
                                             std::chrono::seconds limit) {
  HttpRequest request;
  request.method = "POST";
  request.url = settings.token_endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The verifier goes out here for the first time, letting Google match it against the challenge
  // sent in the authorization URL.
  request.body = core::form_urlencode({{"code", std::string(code)},
                                       {"client_id", settings.client_id},
                                       {"client_secret", settings.client_secret},
                                       {"redirect_uri", redirect_uri(port)},
                                       {"grant_type", "authorization_code"},
                                       {"code_verifier", std::string(code_verifier)}});
  auto reply = send_sign_in_request(request, limit, "google /token");
  if (!reply) return std::unexpected(reply.error());
  const std::string body = utf8_lossy(reply->body);
  // The status is checked before parsing, so an error reply is reported with its own shortened
  // text and not as a JSON failure.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(
        AuthError::token_exchange(fmt::format("{}: {}", http_status_text(reply->status), truncate_for_error(body))));
  auto token = json::read_json<GoogleTokenResponse>(body);
  if (!token) return std::unexpected(AuthError::token_exchange("parse google token JSON: " + token.error().text()));
  return std::move(token->id_token);
}

// ---------------------------------------------------------------------------------------------------------------
// The backend exchange.

AuthResult<GoogleLoginInfo> check_login_response(GoogleLoginResponse response) {
  // Success needs both fields: code "1" with another state falls through to the message below.
  if (response.code == "1" && response.state == "success") {
    if (!response.info) return std::unexpected(AuthError::backend_login("missing info field"));
    return std::move(*response.info);
  }
  // Tested before the message, so an expired token keeps its own error kind even when the backend
  // adds a text.
  if (response.code == "401") return std::unexpected(AuthError::token_expired());
  if (response.message) return std::unexpected(AuthError::backend_login(std::move(*response.message)));
  return std::unexpected(AuthError::backend_login("unknown backend error"));
}

// A non-empty list wins outright. Otherwise the three single fields form one lumeral entry, but
// only if all are present and non-empty; a partial set yields an empty list.
std::vector<state::GatewayModelEntry> login_model_entries(const GoogleLoginInfo& info) {
  if (info.gateway_model_list && !info.gateway_model_list->empty()) return *info.gateway_model_list;
  if (info.model_name && info.ai_gateway_token && info.ai_gateway_baseurl && !info.model_name->empty() &&
      !info.ai_gateway_token->empty() && !info.ai_gateway_baseurl->empty())
    return {state::GatewayModelEntry{std::string(kLumeralProvider), *info.model_name, *info.ai_gateway_token,
                                     *info.ai_gateway_baseurl, std::nullopt}};
  return {};
}

// The pointer refers into the caller's vector and is valid only while that vector lives and is not
// changed. With several lumeral entries the first one counts.
const state::GatewayModelEntry* find_lumeral_entry(const std::vector<state::GatewayModelEntry>& entries) {
  for (const auto& e : entries) {
    if (e.provider_id == kLumeralProvider) return &e;
  }
  return nullptr;
}

// Takes just the provider ids, in order and with duplicates, so that the list can be logged
// without its keys.
std::vector<std::string> gateway_provider_names(const std::vector<state::GatewayModelEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.provider_id);
  return out;
}

std::string website_token_url(std::string_view website, std::string_view token, bool is_new) {
  // The token sits in the fragment, which browsers do not send to the server. Encoding keeps its
  // characters from ending the value early: "a&b" for a new user gives "#token=a%26b&new=1".
  std::string url = fmt::format("{}#token={}", website, core::percent_encode(token, core::kUnreservedKeptSet));
  if (is_new) url += "&new=1";
  return url;
}

AuthResult<GoogleLoginInfo> backend_google_login(std::string_view id_token, std::chrono::seconds limit) {
  HttpRequest request;
  request.method = "POST";
  request.url = state::api_base_url() + std::string(kBackendLoginPath);
  request.headers = default_api_headers(HeaderMap{{"Content-Type", "application/json"}});
  // dump() throws on invalid UTF-8, so the token is made valid text first.
  request.body = nlohmann::json{{"credential", utf8_lossy(id_token)}}.dump();
  auto reply = send_sign_in_request(request, limit, "tovik login");
  if (!reply) return std::unexpected(reply.error());
  const std::string body = utf8_lossy(reply->body);
  // A non-2xx status ends here as a backend error; the expired-token error arises only from a 2xx
  // reply whose body carries code "401".
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(AuthError::backend_login(
        fmt::format("HTTP {}: {}", http_status_text(reply->status), truncate_for_error(body))));
  auto envelope = json::read_json<GoogleLoginResponse>(body);
  if (!envelope)
    return std::unexpected(AuthError::backend_login(
        fmt::format("invalid JSON: {}: {}", envelope.error().text(), truncate_for_error(body))));
  auto info = check_login_response(std::move(*envelope));
  if (!info) return info;
  const auto providers =
      info->gateway_model_list ? gateway_provider_names(*info->gateway_model_list) : std::vector<std::string>{};
  log::info(kGoogleOAuthTarget, "tovik /open/google/login returned gateway config",
            {{"user_id", info->user_id},
             {"providers", fmt::format("[{}]", fmt::join(providers, ", "))},
             {"legacy_token_present", info->ai_gateway_token.has_value()}});
  return info;
}

// Builds the user, then writes the three agent files. Each write failure is only logged, so a file
// problem does not undo a login the backend has accepted.
CompletedSignIn complete_google_sign_in(shell::Shell& shell, const GoogleLoginInfo& info) {
  CompletedSignIn done;
  state::CurrentUser& user = done.user;
  user.token = info.token;
  user.user_id = info.user_id;
  user.email = info.email;
  user.is_new = info.is_new;
  // The email stands in only for an absent nickname; one that is present but empty is kept.
  user.name = info.nickname ? *info.nickname : info.email;
  user.avatar = info.avatar_url.value_or("");
  user.gateway_model_list = login_model_entries(info);

  if (auto r = write_gateway_credentials(user.gateway_model_list); !r)
    log::warn(kGoogleOAuthTarget, "failed to persist gateway credentials (continuing)", {{"error", r.error().text()}});
  if (auto r = write_default_model(user.gateway_model_list); !r)
    log::warn(kGoogleOAuthTarget, "failed to update default model (continuing)", {{"error", r.error().text()}});
  if (!user.gateway_model_list.empty()) {
    if (auto r = write_gateway_provider_env(user.gateway_model_list); !r)
      log::warn(kGoogleOAuthTarget, "failed to write LUMERAL_API_KEY to .env (continuing)",
                {{"error", r.error().text()}});
  }
  if (const auto* lumeral = find_lumeral_entry(user.gateway_model_list)) {
    // Copied, not referenced, because the entry lives inside the user's own list.
    user.lumeral_api_key = lumeral->api_key;
    user.lumeral_api_base_url = lumeral->base_url;
  }
  state::show_main_window(shell);
  done.website_token_url = website_token_url(state::website_url(), user.token, user.is_new);
  return done;
}

// ---------------------------------------------------------------------------------------------------------------
// The callback loop.

AuthResult<state::CurrentUser> oauth_callback_loop(std::unique_ptr<CallbackServer> server, shell::Shell& shell,
                                                   const GoogleOAuthSettings& settings, const OAuthAttempt& attempt,
                                                   CallbackLoopOptions options) {
  // A steady clock, so changing the system time neither shortens nor extends the wait. The
  // deadline covers waiting for the callback; the two requests after it run under limits of their
  // own.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  const std::uint16_t port = server->port();
  // A failed send (the browser went away) changes nothing.
  auto answer = [&](CallbackServer::Pending& pending, const CallbackResponse& response) {
    (void)server->respond(pending, response);
  };
  // Whether a request for the callback's path came, though not this attempt's: without one, the time ran out with
  // nothing from the browser, which is told apart (it may not reach the port at all).
  bool callback_came = false;
  const auto timed_out = [&] {
    return std::unexpected(callback_came ? AuthError::timeout() : AuthError::timeout_unreached(port));
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Checked on every round, so a stream of stray requests cannot prolong the wait, and the time
    // passed to receive is always positive.
    if (now >= deadline) return timed_out();
    auto received = server->receive(deadline - now);
    if (!received) return std::unexpected(AuthError::internal("server recv: " + received.error().text()));
    // An empty result without an error means the remaining time ran out.
    if (!*received) return timed_out();
    auto& pending = **received;
    const auto& request = pending.request();
    const PageLanguage language = page_language(request.headers);

    // A target that does not form a URL ("*", an absolute form) is a stray request like any other path.
    auto url = core::parse_request_target(request.target);
    std::optional<std::string> code, error, state;
    if (url && url->path == kCallbackPath && url->query) {
      // A repeated parameter overwrites the earlier one: "state=a&state=b" is judged as "b".
      for (auto& [key, value] : core::form_urldecode(*url->query)) {
        if (key == "code") code = std::move(value);
        else if (key == "error") error = std::move(value);
        else if (key == "state") state = std::move(value);
      }
    }
    // Only the redirect of this attempt is Google's answer: anything else is treated as a stray request.
    // Its answer is written while the loop waits for the next request, so a peer that does not read holds up
    // nothing.
    if (url && url->path == kCallbackPath) callback_came = true;
    // The state is checked before error and code are looked at, so a request from elsewhere can
    // neither cancel the attempt nor supply a code; the loop goes on waiting for the real one.
    if (!url || url->path != kCallbackPath || !state || !same_secret(*state, attempt.state)) {
      (void)server->respond_in_background(pending, CallbackResponse{404, "text/plain; charset=UTF-8", "not found"});
      continue;
    }

    // Error takes precedence: a redirect with both error and code counts as cancelled.
    if (error) {
      answer(pending, html_page_response(200, login_error_page(language, *error)));
      return std::unexpected(AuthError::cancelled());
    }
    if (!code) {
      answer(pending, html_page_response(200, login_error_page(language, "missing code")));
      return std::unexpected(AuthError::cancelled());
    }
    // The page is built from the error before the error is moved out. The browser is answered
    // before returning because the loop owns the server, which is gone once the call ends.
    auto fail_with = [&](AuthError e) -> AuthResult<state::CurrentUser> {
      answer(pending, html_page_response(200, login_error_page(language, e.text())));
      return std::unexpected(std::move(e));
    };
    auto id_token = exchange_google_code(settings, *code, attempt.code_verifier, port);
    if (!id_token) return fail_with(std::move(id_token.error()));
    auto info = backend_google_login(*id_token);
    if (!info) return fail_with(std::move(info.error()));
    // Runs before the success page is sent, since that page needs the website URL made here; the
    // browser therefore waits for both exchanges and the file writes.
    auto done = complete_google_sign_in(shell, *info);
    answer(pending,
           html_page_response(200, login_success_page(language, kLoginSuccessDeepLink, done.website_token_url)));
    return std::move(done.user);
  }
}

}  // namespace tovik::auth
