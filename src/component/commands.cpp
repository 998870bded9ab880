/*
 * Answers the page with the installed agents: the arguments are checked, the registry is loaded
 * from its path, and each entry becomes one JSON object.
 */
#include "component/commands.h"

#include "component/registry.h"
#include "component/startup.h"

namespace tovik::component {

Result<nlohmann::ordered_json> component_list_installed_command(command::CommandCall& call) {
  // Called for its failure alone, so a bad call ends before the registry is looked for.
  TRY(call.args().read_all(*call.spec));
  const auto path = TRY(component_registry_path());
  const Registry registry = load_component_registry(path);
  // Made an array up front, so that a registry without agents answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [id, entry] : registry.agents) {
    nlohmann::ordered_json agent = nlohmann::ordered_json::object();
    agent["agentId"] = id;
    agent["currentVersion"] = entry.current_version;
    agent["installPath"] = entry.install_path;
    agent["dataDir"] = entry.data_dir;
    agent["enabled"] = entry.enabled;
    // Without a port the key is still sent, as null; both branches are wrapped because the
    // conditional needs one type.
    agent["port"] = entry.port ? nlohmann::ordered_json(*entry.port) : nlohmann::ordered_json(nullptr);
    agent["previousVersion"] =
        entry.previous_version ? nlohmann::ordered_json(*entry.previous_version) : nlohmann::ordered_json(nullptr);
    // Its venv was made for another Python than the agent core runs: it needs a reinstall.
    if (auto mark = read_reinstall_mark(entry.install_path))
      agent["needsReinstall"] = {{"venvPython", mark->venv_python}, {"runningPython", mark->running_python}};
    else agent["needsReinstall"] = nullptr;
    out.push_back(std::move(agent));
  }
  return out;
}

}  // namespace tovik::component
