// The background work that follows a session: the agent side brought up without waiting for the page, once after a
// sign-in during this run and once at start-up for a session restored from the last run. Both run the same start
// routines; only their log lines differ.
//
// Every routine here is a detached task of its own: nothing waits for it, it waits for no other, and its failure
// stays inside it (logged, and for the chat adapter and the gateway shown to the page as their error status).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "state/user_records.h"

namespace tovik::auth {

// The services of other subsystems that the session's starts call; tests replace them through the shell's managed
// state (the defaults call the real ones).
class SignInNeighbours {
 public:
  virtual ~SignInNeighbours() = default;
  // Writes the tovik_vision MCP server entry into the agent's configuration.
  virtual rt::Task<Result<void>> configure_vision_mcp(std::string api_key, std::string core_dir,
                                                      std::optional<std::string> api_host);
  // Starts the sales agent unless it runs (sales_agent::start_sales_agent).
  virtual rt::Task<Result<core::SalesAgentStatus>> start_sales_agent(shell::Shell& shell,
                                                                     std::shared_ptr<state::AppState> state);
};

// The neighbours handed to the shell's managed state, else the defaults.
std::shared_ptr<SignInNeighbours> session_neighbours(shell::Shell& shell);

// Where the session came from; it picks the log lines of a failed start.
enum class SessionOrigin {
  restored,  // read from the session file at start-up: "ACP autostart failed" and the like
  sign_in,   // a sign-in during this run: "post-login ACP autostart failed" and the like
};

// Puts the restored user into the state's current-user slot (one write under its lock). Never fails.
rt::Task<void> apply_restored_session(std::shared_ptr<state::AppState> state, state::CurrentUser user);

// Writes the vision MCP entry at start-up; a failure is logged as "startup MCP config write failed" and nothing
// else happens.
rt::Task<void> startup_mcp_config_write(shell::Shell& shell, std::string api_key, std::string core_dir,
                                        std::string api_base_url);

// Starts the chat adapter (with the shell's AcpStartOptions, else the defaults); a stop after stops_seen (see
// acp::acp_stops_so_far) ends the start. On failure with text E: logs it, then, unless a stop ended the start or
// the status already is the error E (an adapter that ended says so itself), stores the error status E and
// announces it ("acp:status").
rt::Task<void> acp_autostart(shell::Shell& shell, std::shared_ptr<state::AppState> state, SessionOrigin origin,
                             std::uint64_t stops_seen);

// Makes sure the gateway runs (gateway::gateway_autostart with the shell's gateway settings); its failure is stored
// and announced once, by the start itself.
rt::Task<void> gateway_autostart(shell::Shell& shell, std::shared_ptr<state::AppState> state, SessionOrigin origin);

// Starts the sales agent through the neighbours; a failure is logged and changes no status, a status answered is
// dropped.
rt::Task<void> sales_agent_autostart(shell::Shell& shell, std::shared_ptr<state::AppState> state, SessionOrigin origin);

// Spawns acp_autostart, gateway_autostart and sales_agent_autostart, in this order, on ex, and returns at once.
void spawn_session_starts(const rt::Executor& ex, shell::Shell& shell, const std::shared_ptr<state::AppState>& state,
                          SessionOrigin origin);

}  // namespace tovik::auth
