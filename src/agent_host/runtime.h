// An installed agent's web backend (a uvicorn server on a fixed loopback port): its start, its supervision (the
// health probe, the death watcher, the automatic restart) and its stop.
//
// Every failure is reported as the agent's crashed status, stored in its host and announced by "agent:status";
// none reaches the caller as an error. A stop wins over supervision: a probe or watcher acts only while the
// host's child slot still holds the child it was started for, and an automatic restart does nothing once the
// agent was stopped. The shell must outlive the tasks these start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_host/host.h"
#include "agent_host/settings.h"
#include "component/manifests.h"
#include "core/result.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "shell/shell.h"

namespace tovik::agent_host {

// The launch data of one installed agent, as the package side builds it.
struct AgentLaunchSpec {
  component::PackageManifest manifest;
  std::string agent_id;
  // The interpreter of the agent's virtual environment.
  std::filesystem::path interpreter;
  // The installed package folder: working folder and import path of the backend.
  std::filesystem::path install_path;
  std::filesystem::path data_dir;
  std::uint16_t port = 0;
};

// "MY_AGENT_DB_PATH" for "my-agent": the id with its ASCII letters upper-cased and "-" made "_".
std::string db_path_variable(std::string_view agent_id);

// The backend's command: interpreter "-X utf8 -u -m uvicorn <module> --host 127.0.0.1 --port <port>
// --timeout-graceful-shutdown <seconds>" in install_path, with its environment (PYTHONPATH first, the common
// Python-child variables, the API and data variables, then the proxy variables). Streams and the job are left
// to the spawn.
platform::Command agent_backend_command(const AgentLaunchSpec& spec);

// Checks the interpreter (a regular file, links followed: "agent venv python not found: {}") and spawns the
// backend with an empty input and both outputs in the agent's child log, killed when its handle is dropped and
// prepared for the job. Fails with "spawn agent {} ({})" over the system's error. Blocks.
Result<platform::Child> spawn_agent_backend(const AgentLaunchSpec& spec);

// Under the host's op_lock: a live backend answers the current status and nothing else happens. Otherwise (an
// exited child is dropped) the port is cleared: a holder is ended only when it is a Python or uvicorn program
// that the child registry lists with its start time (then the port is awaited); any other holder gives crashed
// "port {} held by {} (pid {}); stop it and retry" and is left alone. Then starting is published, the backend is
// spawned, put in the job and the registry, stored and handed to the health probe; the answer is starting, or
// crashed with the reason.
rt::Task<AgentStatus> start_agent_backend(AgentLaunchSpec spec, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                                          AgentHostSettings settings = {});

// Under the host's op_lock: takes the child out, kills it and waits for it (a failed kill skips the wait), then
// sets and publishes stopped, also when no child ran. Never fails.
rt::Task<void> stop_agent_backend(shell::Shell& shell, std::shared_ptr<AgentHost> host, std::string agent_id);

// Polls "http://127.0.0.1:{port}/api/health" until an answer below 500. Fails with the last reason when the
// probe limit passes: "connect failed: {}", "/api/health HTTP {code} {phrase}", or "/api/health unreachable on
// 127.0.0.1:{port}" when no request went out; "build probe client" when the client cannot be made.
// keep_going is asked before each request; when it answers false the wait fails with "probe abandoned".
rt::Task<Result<void>> wait_for_agent_health(std::uint16_t port, const AgentHostSettings& settings,
                                             std::function<rt::Task<bool>()> keep_going = {});

}  // namespace tovik::agent_host
