// Every interval and limit of an agent backend's start and supervision, with their defaults, in one place. Tests
// shorten them; nothing else changes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "core/runtime.h"
#include "gateway/conflict.h"

namespace tovik::agent_host {

struct AgentHostSettings {
  // How long the port of an ended orphan may stay held before the start gives up.
  rt::Duration orphan_release_limit = std::chrono::seconds(3);
  // One health request: connection and answer.
  rt::Duration probe_request_limit = std::chrono::milliseconds(1500);
  // The whole health probe, counted from when its client is built.
  rt::Duration probe_limit = std::chrono::seconds(30);
  // The pause after a failed health request before the next one.
  rt::Duration probe_pause = std::chrono::milliseconds(400);
  // The pause before each look of the death watcher at a running backend.
  rt::Duration death_watch_period = std::chrono::seconds(3);
  // At most restart_limit automatic restarts are let through within any restart_window.
  rt::Duration restart_window = std::chrono::seconds(60);
  std::size_t restart_limit = 3;
  // The pause between letting a restart through and starting the backend.
  rt::Duration restart_pause = std::chrono::seconds(2);
  // The port-holder lookup's intervals.
  gateway::ConflictTimings conflict = {};
  // The wall clock a rollback's copy of the databases it leaves is stamped with.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace tovik::agent_host
