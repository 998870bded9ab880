#include "auth/session_starts.h"

#include <string_view>
#include <utility>

#include "acp/client_slot.h"
#include "acp/start.h"
#include "acp/status.h"
#include "core/log.h"
#include "gateway/commands.h"
#include "gateway/supervisor.h"
#include "mcp/mcp_config.h"
#include "sales_agent/host.h"

namespace tovik::auth {
namespace {

// The log lines of one origin's failed starts.
struct FailureLines {
  std::string_view target;
  std::string_view acp;
  std::string_view gateway;
  std::string_view sales_agent;
};

constexpr FailureLines kRestoredLines{"vantor_tovik_lib", "ACP autostart failed", "gateway autostart failed",
                                      "sales-agent autostart failed"};
constexpr FailureLines kSignInLines{"vantor_tovik_lib::commands", "post-login ACP autostart failed",
                                    "post-login gateway autostart failed", "post-login sales-agent autostart failed"};

constexpr const FailureLines& lines_of(SessionOrigin origin) {
  return origin == SessionOrigin::restored ? kRestoredLines : kSignInLines;
}

}  // namespace

rt::Task<Result<void>> SignInNeighbours::configure_vision_mcp(std::string api_key, std::string core_dir,
                                                              std::optional<std::string> api_host) {
  co_return co_await mcp::configure_vision_mcp(std::move(api_key), std::move(core_dir), std::move(api_host));
}

rt::Task<Result<core::SalesAgentStatus>> SignInNeighbours::start_sales_agent(shell::Shell& shell,
                                                                             std::shared_ptr<state::AppState> state) {
  co_return co_await sales_agent::start_sales_agent(shell, std::move(state));
}

std::shared_ptr<SignInNeighbours> session_neighbours(shell::Shell& shell) {
  if (auto n = shell.managed().get<SignInNeighbours>()) return n;
  return std::make_shared<SignInNeighbours>();
}

rt::Task<void> apply_restored_session(std::shared_ptr<state::AppState> state, state::CurrentUser user) {
  auto slot = co_await state->current_user.write();
  *slot = std::move(user);
}

rt::Task<void> startup_mcp_config_write(shell::Shell& shell, std::string api_key, std::string core_dir,
                                        std::string api_base_url) {
  auto neighbours = session_neighbours(shell);
  std::optional<std::string> host = std::move(api_base_url);
  auto written = co_await neighbours->configure_vision_mcp(std::move(api_key), std::move(core_dir), std::move(host));
  if (!written) log::warn("vantor_tovik_lib", "startup MCP config write failed", {{"error", written.error().text()}});
}

rt::Task<void> acp_autostart(shell::Shell& shell, std::shared_ptr<state::AppState> state, SessionOrigin origin,
                             std::uint64_t stops_seen) {
  acp::AcpStartOptions options;
  if (auto managed = shell.managed().get<acp::AcpStartOptions>()) options = *managed;
  auto started = co_await acp::start_acp_adapter(shell, state, options, stops_seen);
  if (started) co_return;
  const std::string text = started.error().text();
  const auto& lines = lines_of(origin);
  log::warn(lines.target, lines.acp, {{"error", text}});
  // A stop that ended the start has set the status it wants; an adapter that ended has had its end written by its
  // event pump in these very words.
  if (text == acp::kStartStopped) co_return;
  {
    auto status = co_await state->acp_status.read();
    if (auto* error = std::get_if<core::acp_status::Error>(&*status); error && error->message == text) co_return;
  }
  // Named, not a temporary inside the co_await: this compiler destroys such temporaries twice.
  core::AcpStatus failed = core::acp_status::Error{text};
  co_await acp::set_acp_status(shell, *state, std::move(failed));
}

rt::Task<void> gateway_autostart(shell::Shell& shell, std::shared_ptr<state::AppState> state, SessionOrigin origin) {
  const auto& lines = lines_of(origin);
  gateway::GatewaySettings settings = gateway::gateway_command_settings(shell).gateway;
  gateway::AutostartFailureLine line{lines.target, lines.gateway};
  co_await gateway::gateway_autostart(shell, std::move(state), std::move(settings), line);
}

rt::Task<void> sales_agent_autostart(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                     SessionOrigin origin) {
  auto neighbours = session_neighbours(shell);
  auto started = co_await neighbours->start_sales_agent(shell, std::move(state));
  if (!started) {
    const auto& lines = lines_of(origin);
    log::warn(lines.target, lines.sales_agent, {{"error", started.error().text()}});
  }
}

void spawn_session_starts(const rt::Executor& ex, shell::Shell& shell, const std::shared_ptr<state::AppState>& state,
                          SessionOrigin origin) {
  // A stop from now on (a sign-out right after the sign-in) ends this start, even before it has begun.
  rt::spawn(ex, acp_autostart(shell, state, origin, acp::acp_stops_so_far(*state)));
  rt::spawn(ex, gateway_autostart(shell, state, origin));
  rt::spawn(ex, sales_agent_autostart(shell, state, origin));
}

}  // namespace tovik::auth
