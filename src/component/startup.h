// The two component steps of the application's start-up: trimming every registered agent's install root, and
// bringing the registry up to date for this application (the agent package that ships with it included). Both run
// on the main thread before the page can call a command, so neither takes the install lock; neither can fail.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::component {

inline constexpr std::string_view kStartupLogTarget = "vantor_tovik_lib::component::commands";
// The id the shipped agent package is registered under.
inline constexpr std::string_view kBundledAgentId = "sales-agent";

// For every registry entry in agent-id order, prunes its install root down to its current and previous versions.
// Skips everything silently when the local data folder cannot be found, and an entry whose id is not a safe folder
// name or whose install root cannot be resolved. Never saves the registry.
void prune_registered_agents_at_startup();

// For every registry entry in agent-id order, the virtual environments of its current and previous versions:
// - one made for another major.minor Python than the one "{python_runtime}/bin/python --version" reports
//   (venv_made_for_another_python: an update of the application changed the interpreter it follows) cannot be
//   pointed at the running one, whose site-packages it does not fill: it is left as it was made (its version line
//   is the record of what it was made for), its version folder gets the reinstall mark, and WARN "agent venv made
//   for another Python; the agent needs a reinstall" (`agent_id`, `version`, `venv_python`, `running_python`);
// - one whose interpreter is gone (venv_runtime_missing: an update removed the agent core it was made for) is
//   fixed up again for python_runtime, its version lines set to the running interpreter's; logged once per agent,
//   at INFO when fixed ("agent venv fixed up for the running agent core": `agent_id`, `runtime`), at WARN when the
//   fix-up failed ("agent venv fix-up failed": `agent_id`, `error`).
// A version folder whose venv fits the running Python again loses its mark. Skips silently what the pruning skips.
// Never saves the registry.
void refix_registered_agent_venvs(const std::filesystem::path& python_runtime);

// The reinstall mark of a version folder: "{folder}/.needs-reinstall.json", {"venvPython": "3.11.2",
// "runningPython": "3.12.1"}.
inline constexpr std::string_view kReinstallMarkName = ".needs-reinstall.json";
struct VenvMismatch {
  std::string venv_python;     // what the venv was made for
  std::string running_python;  // what the agent core runs
};
// None when the folder has no mark (or one that cannot be read).
std::optional<VenvMismatch> read_reinstall_mark(const std::filesystem::path& version_folder);

// Sets "migrated" once the agent home exists, records app_version as app.version, and keeps the "sales-agent" entry
// on the package in sales_agent_dir while that package is what it runs: the entry is written from the shipped
// manifest when there is none, when it names the shipped folder (the package may have been replaced by an update of
// the application) or the same folder in another version folder of the per-user installation, or when the folder
// it names is gone (an earlier installation's). An entry that runs a version
// an apply installed stays as it is. Saves only when something changed. A shipped package without a readable
// manifest is logged at WARN and not registered; a failed save is logged at WARN.
void bootstrap_component_registry(std::string_view app_version, const std::filesystem::path& sales_agent_dir);

}  // namespace tovik::component
