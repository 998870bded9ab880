#include "agent_host/release_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "agent_host/agent_commands.h"
#include "component/extract.h"
#include "component/names.h"
#include "component/plugin_sync.h"
#include "component/preflight.h"
#include "component/prune.h"
#include "component/registry.h"
#include "component/snapshots.h"
#include "component/verify.h"
#include "context/event_names.h"
#include "core/log.h"
#include "gateway/commands.h"
#include "net/http_status.h"
#include "platform/install_layout.h"
#include "platform/known_folders.h"
#include "platform/private_dirs.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "shell/deep_link.h"
#include "state/operations.h"

namespace tovik::agent_host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Stage = net::DownloadFailure::Stage;

constexpr std::string_view kComponentPrefix = "agent/";

// The downloaded archive, removed when the apply is done with it: once unpacked, or on the failure that ends the
// apply before, so that archives never pile up in the download folder.
class DownloadedArchive {
 public:
  explicit DownloadedArchive(fs::path path) : path_(std::move(path)) {}
  DownloadedArchive(const DownloadedArchive&) = delete;
  DownloadedArchive& operator=(const DownloadedArchive&) = delete;
  ~DownloadedArchive() { remove(); }
  const fs::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
  }

 private:
  fs::path path_;
};

// A failure reaches the answer whole: its message and every cause beneath it, down to the system's reason.
std::unexpected<Error> with_causes(const Error& e) { return fail(e.text()); }

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write chunk: {}", platform::os_error_text(errno));
    if (n == 0) return fail("write chunk: failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The package's own manifest against the release, and its plug-in entries against their bounds, on the staging
// folder: a package that does not fit never becomes a version folder.
Result<component::PackageManifest> check_package(const fs::path& folder, std::string_view agent_id,
                                                 const component::ReleaseManifest& release) {
  auto read = component::read_package_manifest(folder);
  if (!read) return with_causes(read.error());
  component::PackageManifest m = std::move(*read);
  if (m.agent_id != agent_id) return fail("package manifest agentId '{}' != release '{}'", m.agent_id, agent_id);
  if (m.version != release.version)
    return fail("package manifest version '{}' != release '{}'", m.version, release.version);
  if (release.requires_.app) {
    if (!m.requires_.app)
      return fail("package manifest missing requires.app (release requires '{}')", *release.requires_.app);
    if (*m.requires_.app != *release.requires_.app)
      return fail("package requires.app '{}' != release '{}'", *m.requires_.app, *release.requires_.app);
  }
  if (auto ok = component::check_plugin_entries(folder, m.vantor_integration.plugins_to_sync); !ok)
    return with_causes(ok.error());
  return m;
}

// Lets the settings' observer see the step about to run.
rt::Task<void> reach(const ApplySettings& settings, std::string_view step) {
  if (settings.at_step) co_await rt::run_blocking([&] { settings.at_step(step); });
}

// Steps 3 to 19, under the install lock and the agent's gate.
rt::Task<Result<ApplyResult>> apply_locked(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                           const component::ReleaseManifest& release, const std::string& agent_id,
                                           bool restart, const ApplySettings& settings) {
  co_await reach(settings, "preflight");
  const fs::path registry_path = CO_TRY(component::component_registry_path());
  component::Registry registry = component::load_component_registry(registry_path);
  std::optional<std::string> installed;
  // The version a rollback returns to after this apply: the one installed now, or, when the same version is
  // installed again, the one it would have returned to before.
  std::optional<std::string> rollback_target;
  if (auto it = registry.agents.find(agent_id); it != registry.agents.end()) {
    installed = it->second.current_version;
    rollback_target = *installed == release.version ? it->second.previous_version : installed;
  }

  const auto preflight = component::run_component_preflight(release.requires_.app, settings.app_version,
                                                            release.min_supported_version, installed);
  if (const auto* blocked = std::get_if<component::PreflightBlocked>(&preflight)) {
    ApplyResult r;
    r.blocked = fmt::format("requires app {}, but this app is {}", blocked->requires_, blocked->app_version);
    r.message = "preflight blocked: app version incompatible";
    co_return r;
  }

  co_await reach(settings, "download");
  emit_apply_progress(shell, agent_id, "download", 0);
  auto downloaded =
      co_await rt::run_blocking([&] { return download_agent_package(shell, agent_id, release.artifact, settings); });
  DownloadedArchive downloaded_archive(CO_TRY(std::move(downloaded)));
  const fs::path archive = downloaded_archive.path();

  co_await reach(settings, "verify");
  emit_apply_progress(shell, agent_id, "verify", 100);
  auto verified = co_await rt::run_blocking([&] { return component::verify_sha512(archive, release.artifact.sha512); });
  if (!verified) co_return with_causes(verified.error());

  co_await reach(settings, "extract");
  emit_apply_progress(shell, agent_id, "install", 0);
  auto root = component::agent_install_root(agent_id);
  if (!root) co_return with_causes(root.error());
  const fs::path install_root = std::move(*root);
  // Through the path that outlives an update of the application, which removes the version folder it runs from.
  const fs::path runtime = platform::stable_install_path(state->vantor_core_dir) / ".python";
  std::optional<component::PackageManifest> package;
  component::ExtractOptions options;
  options.check = [&](const fs::path& staging) -> Result<void> {
    package = TRY(check_package(staging, agent_id, release));
    return {};
  };
  auto extracted = co_await rt::run_blocking(
      [&] { return component::extract_agent_package(archive, install_root, release.version, runtime, options); });
  downloaded_archive.remove();
  if (!extracted) co_return with_causes(extracted.error());
  const fs::path version_folder = std::move(*extracted);

  co_await reach(settings, "snapshot");
  const fs::path data_dir = component::agent_data_dir(agent_id);
  if (installed) {
    auto saved = co_await rt::run_blocking([&] { return component::snapshot_agent_databases(data_dir, *installed); });
    if (!saved)
      log::warn(kApplyLogTarget, "DB snapshot before upgrade failed (continuing)", {{"error", saved.error().text()}});
    else
      for (const auto& failed : saved->failed)
        log::warn(kApplyLogTarget, "DB snapshot before upgrade failed (continuing)",
                  {{"database", failed.database}, {"error", failed.error.text()}});
  }

  co_await reach(settings, "stop");
  if (restart) co_await stop_agent(shell, state, agent_id);

  co_await reach(settings, "plugins");
  emit_apply_progress(shell, agent_id, "plugins", 100);
  auto synced = co_await rt::run_blocking(
      [&] { return component::sync_agent_plugins(version_folder, package->vantor_integration.plugins_to_sync); });
  if (!synced) co_return with_causes(synced.error());

  if (!synced->empty()) {
    auto restarted = co_await gateway::restart_gateway(shell, state, gateway::gateway_command_settings(shell).gateway);
    if (!restarted)
      log::warn(kApplyLogTarget, "gateway restart after plugin sync failed (continuing)",
                {{"error", restarted.error().message()}});
  }

  co_await reach(settings, "registry");
  component::AgentEntry entry;
  entry.current_version = release.version;
  entry.install_path = version_folder.string();
  entry.data_dir = data_dir.string();
  entry.venv_python = (version_folder / package->launch.venv_relative.value_or(".venv") / "bin/python").string();
  entry.previous_version = rollback_target;
  entry.port = component::declared_fixed_port(package->launch);
  entry.enabled = true;
  component::upsert_registry_agent(registry, agent_id, std::move(entry));
  registry.app.version = settings.app_version;
  auto saved = co_await rt::run_blocking([&] { return component::save_component_registry(registry_path, registry); });
  if (!saved) co_return with_causes(saved.error());

  {
    auto cache = co_await state->force_gate_cache.write();
    *cache = std::nullopt;
  }

  co_await reach(settings, "prune");
  co_await rt::run_blocking([&] {
    component::prune_agent_versions(install_root, release.version,
                                    rollback_target ? std::optional<std::string_view>(*rollback_target) : std::nullopt);
  });

  co_await reach(settings, "start");
  if (restart) {
    auto started = co_await start_agent(shell, state, registry, agent_id, agent_host_settings(shell));
    if (!started) co_return with_causes(started.error());
  }

  co_await reach(settings, "announce");
  emit_apply_progress(shell, agent_id, "complete", 100);
  try {
    shell.emit(context::kAgentUpdateCompleteEvent, Json(agent_id));
  } catch (const std::exception&) {
    // A completion that cannot be sent changes nothing that was done.
  }

  ApplyResult r;
  r.applied = true;
  r.version = release.version;
  r.message = fmt::format("{} updated to {}", agent_id, release.version);
  co_return r;
}

rt::Task<Result<Json>> run_apply(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                 component::ReleaseManifest release, bool restart) {
  // Kept for a page loaded again meanwhile (its web process ended): it shows the apply and then its outcome.
  std::string_view id = release.component_id;
  if (id.starts_with(kComponentPrefix)) id.remove_prefix(kComponentPrefix.size());
  auto running = state::Operations::begin(state::operations(shell), state::kAgentApplyOperation, std::string(id));
  const std::string component_id = release.component_id;
  const std::string version = release.version;
  const std::string url = shell::loggable_url(release.artifact.url);
  auto done = co_await apply_agent_release(shell, std::move(state), std::move(release), restart, apply_settings(shell));
  // The page shows the answer while it is open; the log keeps why an install or update failed.
  if (!done)
    log::warn(kApplyLogTarget, "agent release apply failed",
              {{"component_id", component_id}, {"version", version}, {"url", url}, {"error", done.error()}});
  Result<Json> answer = done ? Result<Json>(apply_result_json(*done)) : Result<Json>(std::unexpected(done.error()));
  running.end(answer);
  co_return answer;
}

}  // namespace

Json apply_result_json(const ApplyResult& result) {
  Json out = Json::object();
  out["applied"] = result.applied;
  out["version"] = result.version ? Json(*result.version) : Json(nullptr);
  out["blocked"] = result.blocked ? Json(*result.blocked) : Json(nullptr);
  out["message"] = result.message;
  return out;
}

void emit_apply_progress(shell::Shell& shell, std::string_view agent_id, std::string_view phase, double percent) {
  try {
    Json payload = Json::object();
    payload["agentId"] = agent_id;
    payload["phase"] = phase;
    payload["percent"] = percent;
    state::operations(shell)->progress(state::kAgentApplyOperation, agent_id, payload);
    shell.emit(context::kAgentApplyProgressEvent, std::move(payload));
  } catch (const std::exception&) {
    // Progress that cannot be sent is dropped; the apply goes on.
  }
}

std::string package_file_name(std::string_view agent_id, const std::optional<std::string>& file_name) {
  if (file_name) {
    std::string_view name = *file_name;
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (!name.empty() && name != "." && name != "..") return std::string(name);
  }
  return fmt::format("{}-agent.zip", agent_id);
}

Result<fs::path> download_agent_package(shell::Shell& shell, std::string_view agent_id,
                                        const component::Artifact& artifact, const ApplySettings& settings) {
  // A size of 0 is no total, and is not replaced by the announced length.
  std::optional<std::uint64_t> total = artifact.size;
  fs::path path;
  platform::UniqueFd file;
  std::uint64_t received = 0;

  // The status first; only then the folder and the file, so a refused download leaves nothing behind.
  auto head = [&](const net::ResponseHead& h) -> Result<void> {
    if (h.status < 200 || h.status > 299) return fail("download agent zip: HTTP {}", net::http_status_text(h.status));
    if (!total) total = h.length;
    auto base = settings.download_dir ? Result<fs::path>(*settings.download_dir) : platform::private_cache_dir();
    if (!base) return fail("create download dir: {}", base.error().text());
    const fs::path folder = *base / kAgentDownloadFolder;
    std::error_code ec;
    fs::create_directories(*base, ec);
    if (ec) return fail("create download dir: {}", ec.message());
    // The folder is emptied and written through a descriptor of the real folder: a link put in its place is
    // refused, and nothing it leads to is touched.
    auto dir = platform::open_own_folder(folder, true);
    if (!dir) return fail("create download dir: {}", dir.error().text());
    // Only one apply downloads at a time (the install lock): whatever lies here was left by a run that crashed.
    platform::remove_files_at(dir->get());
    const std::string name = package_file_name(agent_id, artifact.file_name);
    path = folder / name;
    // A link planted under the package's name is refused rather than followed.
    int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("create file: {}", platform::os_error_text(errno));
    file = platform::UniqueFd(fd);
    return {};
  };
  auto chunk = [&](std::string_view data) -> Result<void> {
    TRY(write_all(file.get(), data));
    received += data.size();
    const double percent =
        total && *total > 0 ? static_cast<double>(received) / static_cast<double>(*total) * 100.0 : 0.0;
    emit_apply_progress(shell, agent_id, "download", percent);
    return {};
  };

  auto done = net::http_download(artifact.url, head, chunk, settings.download);
  file = platform::UniqueFd();
  if (!done) {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
    const auto& f = done.error();
    switch (f.stage) {
      case Stage::Request:
        return fail("download agent zip: {}", f.error.text());
      case Stage::Read:
        return fail("read chunk: {}", f.error.text());
      case Stage::Head:
      case Stage::Chunk:
        return fail(f.error.text());
    }
  }
  return path;
}

rt::Task<Result<ApplyResult>> apply_agent_release(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                                  component::ReleaseManifest release, bool restart,
                                                  ApplySettings settings) {
  const std::string_view id = release.component_id;
  if (!id.starts_with(kComponentPrefix)) co_return fail("componentId must be agent/<slug>");
  const std::string agent_id(id.substr(kComponentPrefix.size()));
  // Both become folder and file names: checked before anything waits, touches a file or says a word.
  CO_TRY(component::check_agent_id(agent_id));
  CO_TRY(component::check_version(release.version));
  auto guard = co_await state->install_lock.lock();
  auto gate = co_await state->agent_gates.operation(agent_id);
  co_return co_await apply_locked(shell, std::move(state), release, agent_id, restart, settings);
}

Result<void> remove_package_download_leftovers(const ApplySettings& settings) {
  if (settings.download_dir) return platform::remove_files_in(*settings.download_dir / kAgentDownloadFolder);
  Result<void> removed;
  if (auto cache = platform::private_cache_dir()) removed = platform::remove_files_in(*cache / kAgentDownloadFolder);
  // Earlier versions downloaded into the private temporary folder, which may live in memory. A link there is
  // removed as a link.
  if (auto temp = platform::private_temp_dir()) {
    std::error_code ec;
    fs::remove_all(*temp / kAgentDownloadFolder, ec);
  }
  return removed;
}

ApplySettings apply_settings(shell::Shell& shell) {
  if (auto s = shell.managed().get<ApplySettings>()) return *s;
  return {};
}

rt::Task<Result<Json>> agent_install_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  auto manifest = CO_TRY(call.args().get<component::ReleaseManifest>("manifest"));
  co_return co_await run_apply(*call.shell, std::move(state), std::move(manifest), true);
}

rt::Task<Result<Json>> component_apply_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  auto manifest = CO_TRY(call.args().get<component::ReleaseManifest>("manifest"));
  const auto restart = CO_TRY(call.args().opt<bool>("restart"));
  co_return co_await run_apply(*call.shell, std::move(state), std::move(manifest), restart.value_or(true));
}

}  // namespace tovik::agent_host
