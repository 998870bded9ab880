// Installing or updating an agent from a release manifest the page hands in: the one pipeline behind agent_install
// and component_apply, and those two commands.
//
// The pipeline checks the release, streams the package to the download folder ("agent:apply-progress" per chunk),
// verifies its SHA-512 digest, unpacks it into a staging folder where the package's own manifest and plug-in
// entries are checked against the release before the staging folder becomes the version folder, snapshots the
// databases, stops the agent, copies the plug-ins, records the version, prunes old versions and starts the agent
// again. It runs under the install lock and the agent's gate (AppState::agent_gates) from the registry load to its
// answer: a start, stop or restart of the agent asked for meanwhile waits for the answer and then finds the new
// version running (or, without the restart, recorded). File work goes to the blocking pool, awaited one step after
// the other.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "component/manifests.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/version.h"
#include "net/http_download.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::agent_host {

inline constexpr std::string_view kApplyLogTarget = "vantor_tovik_lib::component::commands";
// The download folder inside the private cache folder.
inline constexpr std::string_view kAgentDownloadFolder = "tovik-agent-download";

// The limits of an apply, with their defaults. Tests shorten them.
struct ApplySettings {
  // The package download: the connection within 30 s, then cut off when fewer than 1 byte per second arrives for
  // 60 s; no limit on the whole transfer.
  net::DownloadLimits download = {};
  // Where "tovik-agent-download" is made; platform::private_cache_dir() when absent (on disk: a package does not
  // belong in a temporary folder that may live in memory).
  std::optional<std::filesystem::path> download_dir;
  // The application's version the preflight and the registry see.
  std::string app_version = std::string(core::kAppVersion);
  // When set, called with the step's name before each step once the locks are held, on the blocking pool, and
  // awaited (tests pause an apply there): "preflight", "download", "verify", "extract", "snapshot", "stop",
  // "plugins", "registry", "prune", "start", "announce"; each is called whether or not its step has work to do.
  std::function<void(std::string_view step)> at_step;
};

// The answer of a completed apply.
struct ApplyResult {
  bool applied = false;
  std::optional<std::string> version;
  std::optional<std::string> blocked;
  std::string message;
};

// {"applied", "version", "blocked", "message"}, in this order, absent values as null.
nlohmann::ordered_json apply_result_json(const ApplyResult& result);

// {"agentId", "phase", "percent"} on "agent:apply-progress"; a failure to send is ignored.
void emit_apply_progress(shell::Shell& shell, std::string_view agent_id, std::string_view phase, double percent);

// The file name the package is stored under: the last component of fileName, or "{id}-agent.zip" when the
// release names none or its last component is empty, "." or "..".
std::string package_file_name(std::string_view agent_id, const std::optional<std::string>& file_name);

// Streams the artifact into the download folder, emitting ("download", percent) after each chunk is written.
// Blocks: run it on the blocking pool, under the install lock: what the folder holds before the file is made is
// left from an earlier run and goes. Errors: "download agent zip: {}" (the request, another scheme than http(s),
// the connection limit), "download agent zip: HTTP {code} {phrase}", "create download dir: {}", "create file: {}",
// "read chunk: {}" (a broken or stalled body), "write chunk: {}"; a failed download removes its partial file. The
// apply removes the archive once it was unpacked, or when it fails before.
Result<std::filesystem::path> download_agent_package(shell::Shell& shell, std::string_view agent_id,
                                                     const component::Artifact& artifact,
                                                     const ApplySettings& settings);

// The pipeline. Refused at once, with no lock and no event: "componentId must be agent/<slug>", "invalid agent id
// '{}'", "invalid version '{}'". A blocked preflight answers applied false; every other failure its error text.
rt::Task<Result<ApplyResult>> apply_agent_release(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                  component::ReleaseManifest release, bool restart,
                                                  ApplySettings settings = {});

// At start-up, before any apply: removes the archives earlier runs left in the download folder, and the download
// folder earlier versions made in the private temporary folder. A download folder that is not a real folder of
// ours (a link, a file, another user's) is left alone, and so is what it leads to: answered as a sentence that
// names it. Logs nothing.
Result<void> remove_package_download_leftovers(const ApplySettings& settings = {});

// The settings the shell's managed state holds, else the defaults.
ApplySettings apply_settings(shell::Shell& shell);

// The two commands answer a failed apply's error text and log it at WARN ("agent release apply failed", with the
// release's component id, version and address, its query values left out, and the error).
// agent_install: "manifest", restart always.
rt::Task<Result<nlohmann::ordered_json>> agent_install_command(command::CommandCall& call);
// component_apply: "manifest", then "restart" (absent or null: true).
rt::Task<Result<nlohmann::ordered_json>> component_apply_command(command::CommandCall& call);

}  // namespace tovik::agent_host
