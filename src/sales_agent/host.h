// Bringing the sales-agent child up and keeping it up: the start (a dead child cleared away, the fixed port
// taken back from an orphan of ours, the folders, the force-update gate, the interpreter, the spawn), the health
// probe that decides between running and crashed, the death watcher and the automatic restart with its budget.
//
// Every start, whoever asks for it, goes through start_sales_agent and is serialised on sales_agent_lock, so two
// starts never spawn two children. Supervision yields to a stop: a probe acts only while the child slot still
// holds the child it was started for, and an automatic restart scheduled before a stop (stop_sales_agent) ends
// without starting. Statuses are stored and then announced as "sales-agent:status". The shell must outlive the
// tasks these start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "sales_agent/settings.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::sales_agent {

// The sales agent's id in the component registry and at its gate (AppState::agent_gates).
inline constexpr std::string_view kSalesAgentId = "sales-agent";

// The settings the shell's managed state holds, else the defaults.
SalesAgentSettings sales_agent_settings(shell::Shell& shell);

// Whether a listening TCP socket can be bound to 127.0.0.1:port (closed again at once). Blocks.
bool probe_port_bindable(std::uint16_t port);

// "sales-agent exited (code=Some(N))", or "code=None" for a child ended by a signal.
std::string sales_agent_exit_message(const platform::ExitStatus& status);

// The start, with the shell's settings. Answers the status it left (starting once a child was spawned; the
// current status when a child already runs; crashed when the port cannot be taken back or the code cannot be
// located; update_required when the gate refuses) or fails with "create sales-agent data dir: {}",
// "create sales-agent material dir: {}" (no status change) or "spawn sales-agent: {}" (stored as crashed too).
// It waits first while an install, update, roll back or uninstall of the sales agent runs (its gate in
// AppState::agent_gates), so it starts the version that operation leaves.
rt::Task<Result<core::SalesAgentStatus>> start_sales_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state);
// The same start for a caller that holds the sales agent's gate itself: the component operations, and the agent
// commands that hold it around their stop and start.
rt::Task<Result<core::SalesAgentStatus>> start_sales_agent_gate_held(shell::Shell& shell,
                                                                     std::shared_ptr<state::AppState> state);

// Asks "http://127.0.0.1:{port}/api/health" until an answer below 500 or the probe limit passes (the limit is
// looked at before each request only). Fails with the last reason: "connect failed: {}", "/api/health returned
// HTTP {code} {phrase}", else "sales-agent /api/health not reachable on 127.0.0.1:{port} within {limit}s";
// "build probe client: {}" when the client cannot be made. keep_going, when given, is asked before each request;
// false ends the wait with "probe abandoned".
rt::Task<Result<void>> wait_for_sales_agent_health(std::uint16_t port, SalesAgentSettings settings,
                                                   std::function<rt::Task<bool>()> keep_going = {});

// Starts an automatic restart as a task of its own: within the budget it records the time, waits the restart
// pause and starts the sales agent unless a stop came after the stops_seen-th (state->sales_agent_stops read
// while the child slot was locked); over the budget it logs "sales-agent: 3 restarts in 60s — giving up" and
// leaves the status as it is.
void schedule_sales_agent_restart(const rt::Executor& ex, shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                  std::uint64_t stops_seen);

}  // namespace tovik::sales_agent
