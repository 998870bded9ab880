// The Google sign-in flow and the page's `auth_google_login` command.
//
// `login_with_google` allows one sign-in at a time, binds the callback server, opens Google's consent page with the
// shell's opener and waits for the callback loop (on the blocking pool). `run_google_login` makes a successful
// sign-in take effect: the session file, the user in AppState, the vision MCP entry, "auth:login-success", the chat
// adapter's client and the gateway stopped so that they do not go on with the old credentials, and three detached
// start tasks (chat adapter, gateway, sales agent). Every failure is answered and also announced to every window as
// "auth:login-error".
//
// What the flow runs with (port, deadlines, the chat adapter's and gateway's start settings, and the neighbours
// that are reached through SignInNeighbours) is looked up in the shell's managed state, with the defaults when
// none was handed over; tests hand their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth_error.h"
#include "auth/callback_server.h"
#include "auth/google_oauth.h"
#include "auth/session_starts.h"
#include "command/command.h"
#include "core/records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/opener.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "state/user_records.h"

namespace tovik::auth {

struct SignInOptions {
  // The callback server's port; the redirect URI names the same one.
  std::uint16_t port = kOAuthCallbackPort;
  CallbackLoopOptions loop;
  CallbackServerLimits server;
};

// True while a login_with_google owns the browser-and-callback phase.
bool login_in_progress();

// One sign-in up to the signed-in user: the flag, the server, the URL in the browser, the callback loop. Errors:
// LoginInProgress, Internal (no OAuth client configured, no random source, "blocking task join: ..."), PortInUse,
// BrowserOpen (no opener: "no opener available"), and the loop's. The flag is given back on every way out,
// also when the task is destroyed while it waits.
rt::Task<AuthResult<state::CurrentUser>> login_with_google(shell::Shell& shell, std::shared_ptr<shell::Opener> opener,
                                                           SignInOptions options, GoogleOAuthSettings settings);

// The command's body: {"success", "user", "error"}, always.
rt::Task<nlohmann::ordered_json> run_google_login(shell::Shell& shell, std::shared_ptr<state::AppState> state);

// auth_google_login: no arguments; answers {"success": bool, "user": AuthUser or null, "error": text or null}.
rt::Task<Result<nlohmann::ordered_json>> auth_google_login_command(command::CommandCall& call);

}  // namespace tovik::auth
