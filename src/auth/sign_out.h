// Sign-out: the page's `auth_logout`. Tells the backend that the session ends, forgets the signed-in user, clears
// the session file (only when it still holds the user the page names, if it names one) and stops every child of
// the agent. Each failure along the way is logged and the next step runs; the command answers null.
//
// The agent's AI-gateway credentials in the agent home are left as they are, and no event of its own is sent:
// the status events are those of stopping the children.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "auth/api_client.h"
#include "command/command.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "state/user_records.h"

namespace tovik::auth {

// The command's argument record. Its keys are snake_case, unlike every other record the page sends.
struct AuthLogoutArgs {
  // The user the page believes is signed in: the session file is cleared only when it still holds exactly
  // this user. Absent or null: the file is cleared whoever it holds.
  std::optional<state::AuthUser> expected_user;
  // True: the backend is not told.
  bool skip_backend = false;
  friend bool operator==(const AuthLogoutArgs&, const AuthLogoutArgs&) = default;
};
constexpr auto json_record(json::Tag<AuthLogoutArgs>) {
  using R = AuthLogoutArgs;
  return json::record<R>("AuthLogoutArgs", json::field<&R::expected_user>("expected_user"),
                         json::defaulted<&R::skip_backend>("skip_backend"));
}

// The whole sign-out, in order: snapshot the user; POST "/api/user/logout" with the snapshot's token (unless
// skip_backend, and only with a user); set current_user to none; clear the session file (guarded by
// expected_user); await stop_all_children. Never fails. `client` is the backend client to use (null: the
// shared one).
rt::Task<void> sign_out(shell::Shell& shell, std::shared_ptr<state::AppState> state, AuthLogoutArgs args,
                        std::shared_ptr<const HttpClient> client = nullptr);

// auth_logout: "args" an AuthLogoutArgs (absent or null: the defaults). Answers null once the arguments read.
rt::Task<Result<nlohmann::ordered_json>> auth_logout_command(command::CommandCall& call);

}  // namespace tovik::auth
