#include "auth/backend_fetch.h"

#include <utility>

#include <fmt/format.h>

#include "context/event_names.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"

namespace tovik::auth {
namespace {

constexpr std::string_view kFetchTarget = "vantor_tovik_lib::commands";
// Relative paths are parsed against this origin; it is never part of what is sent.
constexpr std::string_view kPlaceholderOrigin = "http://placeholder.invalid";

}  // namespace

std::string append_subscription_email(std::string_view path, std::optional<std::string_view> email) {
  if (!email) return std::string(path);
  const std::string_view trimmed = core::trim_white_space(*email);
  if (trimmed.empty()) return std::string(path);

  const bool absolute = path.starts_with("http://") || path.starts_with("https://");
  std::string text;
  if (absolute) {
    text = path;
  } else {
    text = kPlaceholderOrigin;
    if (!path.starts_with('/')) text += '/';
    text += path;
  }
  auto url = core::parse_http_url(text);
  if (!url || url->path != kSubscriptionPath) return std::string(path);
  if (url->query) {
    for (const auto& [name, value] : core::form_urldecode(*url->query)) {
      if (name == "email") return std::string(path);
    }
  }
  const std::string pair = "email=" + core::form_urlencode(trimmed);
  url->query = (!url->query || url->query->empty()) ? pair : *url->query + "&" + pair;
  if (absolute) return core::serialize_url(*url);
  return url->path + "?" + *url->query;
}

ProxyFetchResult not_logged_in_reply() {
  nlohmann::ordered_json body{{"code", "401"}, {"message", "Not logged in, please login first"}, {"state", "fail"}};
  return ProxyFetchResult{401, false, json::dump_compact(body)};
}

rt::Task<Result<ProxyFetchResult>> tovik_api_fetch(shell::Shell& shell, state::AppState& state, std::string path,
                                                   std::optional<ProxyFetchInit> init,
                                                   std::shared_ptr<const HttpClient> client) {
  // A copy: no lock is held while the request is under way.
  const std::optional<state::CurrentUser> user = co_await state.current_user.get();
  if (!user) {
    log::warn(kFetchTarget, "tovik api request blocked because no user token is available", {{"path", path}});
    co_return not_logged_in_reply();
  }
  std::string sent_path = append_subscription_email(path, user->email);
  ProxyFetchInit use = init ? std::move(*init) : ProxyFetchInit{};
  std::optional<std::string> token = user->token;
  // The task is made first and then awaited: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto request = client ? tovik_api_request(std::move(client), std::move(use), sent_path, std::move(token))
                        : tovik_api_request(std::move(use), sent_path, std::move(token));
  auto reply = co_await std::move(request);
  if (reply) co_return std::move(*reply);
  if (reply.error().kind() == AuthError::Kind::TokenExpired) {
    log::warn(kFetchTarget, "tovik backend reported token expired", {{"path", sent_path}});
    shell.emit(context::kForceSignOutEvent, nlohmann::ordered_json::object());
    co_return fail("token expired");
  }
  co_return std::unexpected(reply.error().to_error());
}

rt::Task<Result<nlohmann::ordered_json>> tovik_api_fetch_command(command::CommandCall& call) {
  const auto args = call.args();
  auto path = CO_TRY(args.get<std::string>("path"));
  auto init = CO_TRY(args.opt<ProxyFetchInit>("init"));
  auto state = CO_TRY(args.state<state::AppState>(*call.shell, "state"));
  auto fetched = tovik_api_fetch(*call.shell, *state, std::move(path), std::move(init));
  auto result = co_await std::move(fetched);
  const ProxyFetchResult reply = CO_TRY(std::move(result));
  co_return json::to_json(reply);
}

}  // namespace tovik::auth
