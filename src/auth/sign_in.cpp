#include "auth/sign_in.h"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "acp/client_slot.h"
#include "acp/start.h"
#include "acp/status.h"
#include "auth/session_store.h"
#include "children/stop_child.h"
#include "context/event_names.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/log.h"
#include "gateway/commands.h"
#include "gateway/status.h"
#include "gateway/supervisor.h"
#include "mcp/mcp_config.h"
#include "sales_agent/host.h"

namespace tovik::auth {
namespace {

constexpr std::string_view kOAuthTarget = "vantor_tovik_lib::auth::google_oauth";
constexpr std::string_view kSignInCommandsTarget = "vantor_tovik_lib::commands";

// Claimed and given back only by atomic exchange; whoever finds it set never writes it.
std::atomic<bool> g_login_in_progress{false};

// Gives the flag back when the sign-in's frame ends, whichever way it ends.
struct LoginFlagRelease {
  LoginFlagRelease() = default;
  LoginFlagRelease(const LoginFlagRelease&) = delete;
  LoginFlagRelease& operator=(const LoginFlagRelease&) = delete;
  ~LoginFlagRelease() { g_login_in_progress.exchange(false); }
};

template <typename T>
T managed_or_default(shell::Shell& shell) {
  if (auto value = shell.managed().get<T>()) return *value;
  return T{};
}

nlohmann::ordered_json login_result(const std::optional<state::CurrentUser>& user, std::optional<std::string> error) {
  nlohmann::ordered_json out;
  out["success"] = user.has_value();
  out["user"] = user ? json::to_json(state::to_auth_user(*user)) : nlohmann::ordered_json(nullptr);
  out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return out;
}

void emit_login_error(shell::Shell& shell, const std::string& text) {
  shell.emit(context::kLoginErrorEvent, nlohmann::ordered_json{{"message", text}});
}

// The gateway's stop sequence, with the line that says why it stops.
rt::Task<void> stop_gateway_for_fresh_credentials(shell::Shell& shell, state::AppState& state) {
  auto op = co_await state.gateway_lock.lock();
  {
    auto slot = co_await state.gateway_child.write();
    std::shared_ptr<platform::Child> child = std::move(*slot);
    slot->reset();
    if (child) log::info(kSignInCommandsTarget, "stopping gateway to apply fresh gateway credentials");
    // The slot's lock stays held through the stop.
    co_await children::stop_child(std::move(child));
  }
  co_await gateway::set_gateway_status(shell, state, core::gateway_status::Idle{});
}

}  // namespace

bool login_in_progress() { return g_login_in_progress.load(); }

rt::Task<AuthResult<state::CurrentUser>> login_with_google(shell::Shell& shell, std::shared_ptr<shell::Opener> opener,
                                                           SignInOptions options, GoogleOAuthSettings settings) {
  if (g_login_in_progress.exchange(true)) co_return std::unexpected(AuthError::login_in_progress());
  LoginFlagRelease release;

  if (settings.client_id.empty())
    co_return std::unexpected(
        AuthError::internal("Google sign-in is not configured: no OAuth client id (VANTOR_TOVIK_GOOGLE_CLIENT_ID)"));
  auto attempt = new_oauth_attempt();
  if (!attempt) co_return std::unexpected(AuthError::internal(attempt.error().text()));

  auto bound = CallbackServer::bind_loopback(options.port, options.server);
  if (!bound) co_return std::unexpected(AuthError::port_in_use(options.port));
  std::unique_ptr<CallbackServer> server = std::move(*bound);
  const std::uint16_t port = server->port();
  log::info(kOAuthTarget, "oauth callback server listening", {{"port", port}});

  const std::string url = build_google_auth_url(settings, *attempt, port);
  log::debug(kOAuthTarget, "opening Google auth URL", {{"auth_url", auth_url_for_log(url)}});
  if (!opener) co_return std::unexpected(AuthError::browser_open("no opener available"));
  if (auto opened = opener->open_url(url, std::nullopt); !opened)
    co_return std::unexpected(AuthError::browser_open(opened.error().text()));

  // The server exists since the bind, so a redirect that comes as soon as the browser opens waits for the loop.
  // (The loop is a named local and its result is taken apart from co_return: temporaries inside a co_awaited
  // co_return expression are not safe with this compiler.)
  auto loop = [server = std::move(server), &shell, settings = std::move(settings), attempt = std::move(*attempt),
               loop_options = options.loop]() mutable {
    return oauth_callback_loop(std::move(server), shell, settings, attempt, loop_options);
  };
  std::optional<AuthResult<state::CurrentUser>> outcome;
  std::exception_ptr failure;
  try {
    outcome.emplace(co_await rt::run_blocking(std::move(loop)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(AuthError::internal("blocking task join: " + rt::describe_exception(failure)));
  co_return std::move(*outcome);
}

rt::Task<nlohmann::ordered_json> run_google_login(shell::Shell& shell, std::shared_ptr<state::AppState> state) {
  auto signed_in = co_await login_with_google(shell, shell.managed().get<shell::Opener>(),
                                              managed_or_default<SignInOptions>(shell), google_oauth_settings());
  if (!signed_in) {
    const std::string text = signed_in.error().text();
    log::warn(kSignInCommandsTarget, "google login failed", {{"error", text}});
    emit_login_error(shell, text);
    co_return login_result(std::nullopt, text);
  }
  const state::CurrentUser& user = *signed_in;

  if (auto saved = save_session(user); !saved) {
    const std::string text = saved.error().text();
    log::error(kSignInCommandsTarget, "save_session failed", {{"error", text}});
    emit_login_error(shell, text);
    co_return login_result(std::nullopt, text);
  }
  {
    auto slot = co_await state->current_user.write();
    *slot = user;
  }
  if (user.lumeral_api_key && user.lumeral_api_base_url) {
    auto neighbours = session_neighbours(shell);
    auto configured = co_await neighbours->configure_vision_mcp(*user.lumeral_api_key, state->vantor_core_dir.string(),
                                                                *user.lumeral_api_base_url);
    if (!configured)
      log::warn(kSignInCommandsTarget, "failed to configure tovik_vision MCP server (continuing)",
                {{"error", configured.error().text()}});
  }
  shell.emit(context::kLoginSuccessEvent, nlohmann::ordered_json{{"user", json::to_json(state::to_auth_user(user))}});

  // The adapter and the gateway read the gateway credentials when they start: both start afresh.
  co_await acp::stop_acp_adapter(shell, *state, acp::StopCause::fresh_credentials);
  co_await stop_gateway_for_fresh_credentials(shell, *state);
  auto ex = co_await boost::asio::this_coro::executor;
  spawn_session_starts(ex, shell, state, SessionOrigin::sign_in);
  co_return login_result(user, std::nullopt);
}

rt::Task<Result<nlohmann::ordered_json>> auth_google_login_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  co_return co_await run_google_login(*call.shell, std::move(state));
}

}  // namespace tovik::auth
