// The two background tasks that carry a started gateway's status forward: the readiness monitor (starting ->
// running, or error when the child dies or never answers) and the death watcher (running -> idle when the child
// ends). Neither takes gateway_lock; they work through the gateway_child and gateway_status slots.
//
// Each task acts only for the child it was started for: when the slot no longer holds that child (a stop took
// it, or a newer start replaced it), the task ends without touching the slot or the status.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "gateway/settings.h"
#include "platform/child_log.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::gateway {

// "http://127.0.0.1:<port>/api/jobs?include_disabled=true".
std::string readiness_url(std::uint16_t port);

// Probes the gateway's readiness route with the API key until any HTTP answer comes (status running with
// settings.port, then the sales-agent push and the death watcher), the child ends first (error "gateway process
// exited during startup (<exit status>); last probe: <text>"), or settings.hard_cap passes (the child is killed
// and reaped; error "gateway did not become ready within <cap>s: <text>"). Either error is followed by
// ". Its last error output: <line>" when the child wrote a line into its part of its log (log_part).
rt::Task<void> gateway_readiness_monitor(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                         std::weak_ptr<platform::Child> child, GatewaySettings settings,
                                         std::optional<log::ChildLogPart> log_part = std::nullopt);

// A failed start's text with the last line the child wrote into its part of its log, when there is one.
std::string with_last_error_line(std::string text, const std::optional<log::ChildLogPart>& log_part);

// Looks every settings.death_watch_period whether the child has ended; when it has, empties the slot, stores
// idle, emits it and pushes the state to the sales agent. It never restarts the gateway.
rt::Task<void> gateway_death_watcher(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                     std::weak_ptr<platform::Child> child, GatewaySettings settings);

}  // namespace tovik::gateway
