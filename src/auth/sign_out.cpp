#include "auth/sign_out.h"

#include <string>
#include <utility>

#include "auth/session_store.h"
#include "core/log.h"
#include "gateway/stop_all.h"

namespace tovik::auth {
namespace {

constexpr std::string_view kSignOutTarget = "vantor_tovik_lib::commands";

rt::Task<void> tell_backend(const state::CurrentUser& user, std::shared_ptr<const HttpClient> client) {
  ProxyFetchInit init;
  init.method = "POST";
  std::string path = "/api/user/logout";
  std::optional<std::string> token = user.token;
  // The task is made first and then awaited: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto request = client ? tovik_api_request(std::move(client), std::move(init), std::move(path), std::move(token))
                        : tovik_api_request(std::move(init), std::move(path), std::move(token));
  auto reply = co_await std::move(request);
  if (reply) {
    log::info(kSignOutTarget, "backend logout returned", {{"status", reply->status}});
  } else {
    const std::string error = reply.error().text();
    log::warn(kSignOutTarget, "backend logout failed (continuing)", {{"error", log::plain(error)}});
  }
}

}  // namespace

rt::Task<void> sign_out(shell::Shell& shell, std::shared_ptr<state::AppState> state, AuthLogoutArgs args,
                        std::shared_ptr<const HttpClient> client) {
  // The backend call works on a copy: no lock is held across the network.
  const std::optional<state::CurrentUser> snapshot = co_await state->current_user.get();
  if (snapshot && !args.skip_backend) co_await tell_backend(*snapshot, std::move(client));

  // Whoever is there now (a sign-in may have completed meanwhile) is forgotten.
  co_await state->current_user.set(std::nullopt);

  // Small file work, on the blocking pool (the store's write lock may be held by a sign-in's save).
  const std::optional<state::AuthUser>* expected = &args.expected_user;
  const auto cleared = co_await rt::run_blocking(
      [expected] { return *expected ? clear_session_if_matches(**expected) : clear_session(); });
  if (!cleared) {
    const std::string error = cleared.error().text();
    log::warn(kSignOutTarget, "clear_session failed", {{"error", log::plain(error)}});
  }

  co_await gateway::stop_all_children(shell, std::move(state));
}

rt::Task<Result<nlohmann::ordered_json>> auth_logout_command(command::CommandCall& call) {
  const auto args = call.args();
  auto read = CO_TRY(args.opt<AuthLogoutArgs>("args"));
  auto state = CO_TRY(args.state<state::AppState>(*call.shell, "state"));
  co_await sign_out(*call.shell, std::move(state), read.value_or(AuthLogoutArgs{}));
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tovik::auth
