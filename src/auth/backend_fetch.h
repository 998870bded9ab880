// The page's way to the maker's backend: `tovik_api_fetch` passes a request through the backend client with the
// signed-in user's token and answers the raw reply. Nobody signed in: a fixed not-logged-in reply, nothing sent.
// A reply that says the token expired: the event "auth:force-sign-out" to every window and the error
// "token expired". The token goes to the backend's own origin only (the backend client's rule).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/api_client.h"
#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::auth {

// The path of the subscription-status query, which gets the user's email.
inline constexpr std::string_view kSubscriptionPath = "/api/user/isSubscriptionDone";

// path with "email=<trimmed email>" added to its query when its path is exactly the subscription path (after
// URL parsing) and its query has no "email" pair yet; path unchanged otherwise, also when email is absent or
// blank, or path does not parse as a URL. An absolute "http://" or "https://" path comes back as the whole
// serialised URL; a relative one as its path, "?" and query (no fragment).
std::string append_subscription_email(std::string_view path, std::optional<std::string_view> email);

// status 401, ok false, text {"code":"401","message":"Not logged in, please login first","state":"fail"}.
ProxyFetchResult not_logged_in_reply();

// The fetch for the page: path and init as the page gave them (init absent: GET, no headers, no body).
// `client` is the backend client to use (null: the shared one). Errors are the texts the page gets.
rt::Task<Result<ProxyFetchResult>> tovik_api_fetch(shell::Shell& shell, state::AppState& state, std::string path,
                                                   std::optional<ProxyFetchInit> init,
                                                   std::shared_ptr<const HttpClient> client = nullptr);

// tovik_api_fetch: "path" (string, required), "init" (ProxyFetchInit, optional). Answers a ProxyFetchResult.
rt::Task<Result<nlohmann::ordered_json>> tovik_api_fetch_command(command::CommandCall& call);

}  // namespace tovik::auth
