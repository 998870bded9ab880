// The page's commands of the component registry.
#pragma once

#include "command/command.h"

namespace tovik::component {

// component_list_installed: one record per registry entry, in agent-id order: "agentId", "currentVersion",
// "installPath", "dataDir", "enabled", "port" (null when none), "previousVersion" (null when none),
// "needsReinstall" ({"venvPython", "runningPython"} from the reinstall mark of its install folder; else null). A missing,
// empty or corrupt registry answers []. Fails with the folder error only.
Result<nlohmann::ordered_json> component_list_installed_command(command::CommandCall& call);

}  // namespace tovik::component
