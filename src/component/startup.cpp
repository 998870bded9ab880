#include "component/startup.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/extract.h"
#include "component/manifests.h"
#include "component/names.h"
#include "component/prune.h"
#include "component/registry.h"
#include "core/atomic_write.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/install_layout.h"
#include "platform/process.h"
#include "state/environment.h"

namespace tovik::component {

namespace {

// Calls visit(id, entry, install root) for every registry entry in agent-id order; nothing when the local data folder
// cannot be found. The id becomes a folder name: an entry whose id would lead out of the agents folder, or whose
// install root cannot be resolved, is passed over.
void for_each_registered_agent(
    const std::function<void(const std::string&, const AgentEntry&, const std::filesystem::path&)>& visit) {
  auto path = component_registry_path();
  if (!path) return;
  const Registry registry = load_component_registry(*path);
  for (const auto& [id, entry] : registry.agents) {
    if (!check_agent_id(id)) continue;
    auto root = agent_install_root(id);
    if (!root) continue;
    visit(id, entry, *root);
  }
}

}  // namespace

void prune_registered_agents_at_startup() {
  for_each_registered_agent([](const std::string&, const AgentEntry& entry, const std::filesystem::path& root) {
    std::optional<std::string_view> previous;
    if (entry.previous_version) previous = *entry.previous_version;
    prune_agent_versions(root, entry.current_version, previous);
  });
}

namespace {

// How long the interpreter is given to say its version.
constexpr std::chrono::milliseconds kInterpreterVersionLimit{10'000};

// The version the interpreter reports ("Python 3.12.1" -> "3.12.1"); none when it cannot be run, says otherwise, or
// has not said it and ended within limit.
std::optional<std::string> interpreter_version(const std::filesystem::path& python, std::chrono::milliseconds limit) {
  std::error_code ec;
  if (!std::filesystem::exists(python, ec)) return std::nullopt;
  platform::Command cmd(python);
  cmd.arg("--version");
  cmd.stdin_stream(platform::Stdio::null())
      .stdout_stream(platform::Stdio::piped())
      .stderr_stream(platform::Stdio::null())
      .kill_on_drop();
  auto child = platform::spawn(std::move(cmd));
  if (!child) return std::nullopt;
  const platform::UniqueFd out = child->take_stdout();
  // An interpreter that does not answer in time is ended (kill_on_drop) and counts as one that cannot be run.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left_ms = [&] {
    return static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count(), 0,
        60'000));
  };
  std::string text;
  char buf[256];
  for (;;) {
    pollfd ready{out.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, left_ms());
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() >= 4096) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  for (;;) {
    pollfd ended{child->pidfd(), POLLIN, 0};
    const int polled = ::poll(&ended, 1, left_ms());
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    break;
  }
  auto status = child->wait();
  if (!status || !status->success()) return std::nullopt;
  const std::string_view said = core::trim_white_space(text);
  if (!said.starts_with("Python ")) return std::nullopt;
  return std::string(core::trim_white_space(said.substr(7)));
}

}  // namespace

namespace {

Result<void> write_reinstall_mark(const std::filesystem::path& folder, const VenvMismatch& mismatch) {
  const std::filesystem::path mark = folder / kReinstallMarkName;
  const nlohmann::ordered_json text = {{"venvPython", mismatch.venv_python},
                                       {"runningPython", mismatch.running_python}};
  if (auto written = core::atomic_write(mark, text.dump() + "\n", core::AtomicWriteOptions{}); !written)
    return fail(written.error().to_error().context("write " + mark.string()));
  return {};
}

void remove_reinstall_mark(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove(folder / kReinstallMarkName, ec);
}

}  // namespace

std::optional<VenvMismatch> read_reinstall_mark(const std::filesystem::path& version_folder) {
  std::ifstream in(version_folder / kReinstallMarkName, std::ios::binary);
  if (!in) return std::nullopt;
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object() || !json.contains("venvPython") || !json.contains("runningPython") ||
      !json["venvPython"].is_string() || !json["runningPython"].is_string())
    return std::nullopt;
  return VenvMismatch{json["venvPython"].get<std::string>(), json["runningPython"].get<std::string>()};
}

void refix_registered_agent_venvs(const std::filesystem::path& python_runtime) {
  // Asked once, and only when there is a venv to compare it with.
  std::optional<std::optional<std::string>> version;
  const auto runtime_version = [&]() -> const std::optional<std::string>& {
    if (!version) version = interpreter_version(python_runtime / "bin" / "python", kInterpreterVersionLimit);
    return *version;
  };
  for_each_registered_agent([&](const std::string& id, const AgentEntry& entry, const std::filesystem::path& root) {
    std::vector<std::pair<std::string, std::filesystem::path>> folders;
    for (const auto* version : {&entry.current_version, entry.previous_version ? &*entry.previous_version : nullptr})
      if (version && check_version(*version)) folders.emplace_back(*version, root / *version);
    std::optional<Error> failed;
    bool fixed = false;
    for (const auto& [version, folder] : folders) {
      std::error_code ec;
      if (!std::filesystem::is_directory(folder / ".venv", ec)) continue;
      const auto& running = runtime_version();
      const auto made_for = running ? venv_made_for_another_python(folder, *running) : std::nullopt;
      if (made_for) {
        // Its packages lie in that Python's site-packages, where the running one never looks: only a reinstall of
        // the agent (a package made for the running Python) makes it run again.
        log::warn(kStartupLogTarget, "agent venv made for another Python; the agent needs a reinstall",
                  {{"agent_id", id}, {"version", version}, {"venv_python", *made_for}, {"running_python", *running}});
        if (auto marked = write_reinstall_mark(folder, {*made_for, *running}); !marked && !failed)
          failed = std::move(marked.error());
        continue;
      }
      if (running) remove_reinstall_mark(folder);
      if (!venv_runtime_missing(folder)) continue;
      if (auto r = fix_up_venv(folder, python_runtime, kMaxPyvenvCfgBytes, running.value_or(std::string())); !r) {
        if (!failed) failed = std::move(r.error());
      } else {
        fixed = true;
      }
    }
    if (failed) log::warn(kStartupLogTarget, "agent venv fix-up failed", {{"agent_id", id}, {"error", failed->text()}});
    else if (fixed)
      log::info(kStartupLogTarget, "agent venv fixed up for the running agent core",
                {{"agent_id", id}, {"runtime", python_runtime}});
  });
}

namespace {

// Whether the entry runs what the application shipped rather than a version an apply installed: it names the shipped
// folder, the same folder in another version of the per-user installation (an update installed while the program
// ran keeps the old version's folder until a later run finds it unused), or a folder that is no longer there.
bool runs_shipped_package(const AgentEntry& entry, const std::filesystem::path& sales_agent_dir) {
  if (entry.install_path == sales_agent_dir.string()) return true;
  std::error_code ec;
  const std::filesystem::path installed(entry.install_path);
  if (platform::same_place_in_another_version(installed, sales_agent_dir)) return true;
  if (!std::filesystem::exists(installed, ec)) return !ec;
  return std::filesystem::equivalent(installed, sales_agent_dir, ec);
}

}  // namespace

void bootstrap_component_registry(std::string_view app_version, const std::filesystem::path& sales_agent_dir) {
  auto path = component_registry_path();
  if (!path) return;
  Registry registry = load_component_registry(*path);
  bool changed = false;

  std::error_code ec;
  if (!registry.migrated && std::filesystem::exists(state::tovik_home_dir(), ec)) {
    registry.migrated = true;
    changed = true;
  }
  if (registry.app.version != app_version) {
    registry.app.version = std::string(app_version);
    changed = true;
  }

  const std::string id(kBundledAgentId);
  const auto existing = registry.agents.find(id);
  const bool follows_shipped =
      existing == registry.agents.end() || runs_shipped_package(existing->second, sales_agent_dir);
  if (follows_shipped && std::filesystem::exists(sales_agent_dir, ec)) {
    auto manifest = read_package_manifest(sales_agent_dir);
    if (!manifest) {
      log::warn(kStartupLogTarget, "bundled agent has no/invalid manifest.json; skipping registry bootstrap",
                {{"agent_id", id}, {"error", manifest.error()}});
    } else {
      AgentEntry entry;
      entry.current_version = manifest->version;
      entry.install_path = sales_agent_dir.string();
      entry.data_dir = agent_data_dir(id).string();
      entry.enabled = true;
      entry.port = declared_fixed_port(manifest->launch);
      if (existing == registry.agents.end()) {
        log::info(kStartupLogTarget, "bootstrapped bundled agent into registry",
                  {{"agent_id", id}, {"version", manifest->version}});
        upsert_registry_agent(registry, id, std::move(entry));
        changed = true;
      } else if (existing->second != entry) {
        log::info(kStartupLogTarget, "refreshed bundled agent in registry",
                  {{"agent_id", id},
                   {"version", manifest->version},
                   {"was", existing->second.current_version},
                   {"was_path", existing->second.install_path}});
        upsert_registry_agent(registry, id, std::move(entry));
        changed = true;
      }
    }
  }
  if (!changed) return;
  if (auto saved = save_component_registry(*path, registry); !saved)
    log::warn(kStartupLogTarget, "bootstrap registry save failed", {{"error", saved.error()}});
}

}  // namespace tovik::component
