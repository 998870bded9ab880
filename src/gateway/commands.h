// The page's gateway commands (start, status, stop, forced start over a port holder, API key) and the restart
// other subsystems use after they changed the agent's configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "gateway/settings.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::gateway {

// What the commands run with. The application uses the defaults; a test hands its own to the shell's managed
// state.
struct GatewayCommandSettings {
  GatewaySettings gateway;
  // How long a forced start waits for the port to come free after ending its holder.
  rt::Duration force_start_port_wait = std::chrono::seconds(3);
};

// The settings the shell's managed state holds, else the defaults.
GatewayCommandSettings gateway_command_settings(shell::Shell& shell);

// Stops the gateway (the stop is complete before the start begins), then starts it anew. Any status the start
// answers is success, a conflict included; fails only with the start's error text, unchanged.
rt::Task<Result<void>> restart_gateway(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                       GatewaySettings settings = {});

// Re-checks the gateway port: free (or held by a sibling gateway) -> nothing is ended; held by `pid` -> that
// process is ended and the port waited for (a port still held afterwards is only logged); held by another
// process -> fails with "port {} is now held by a different process (pid {} \"{}\"); please retry", touching
// nothing. Then starts the gateway and answers its status. A failed kill fails with its text; nothing starts.
rt::Task<Result<core::GatewayStatus>> gateway_force_start(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                          std::uint32_t pid, GatewayCommandSettings settings = {});

// The API key as the page gets it, logged at DEBUG by its length in bytes and its secret preview only (never more
// than half of it).
std::string gateway_api_key(const state::AppState& state);

// Commands. No arguments except gateway_force_start's "pid".
rt::Task<Result<nlohmann::ordered_json>> gateway_start_command(command::CommandCall& call);
rt::Task<Result<nlohmann::ordered_json>> gateway_status_cmd_command(command::CommandCall& call);
rt::Task<Result<nlohmann::ordered_json>> gateway_stop_command(command::CommandCall& call);
rt::Task<Result<nlohmann::ordered_json>> gateway_force_start_command(command::CommandCall& call);
rt::Task<Result<nlohmann::ordered_json>> gateway_api_key_command(command::CommandCall& call);

}  // namespace tovik::gateway
