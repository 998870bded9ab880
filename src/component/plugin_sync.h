// The plug-in folders an agent package brings for the agent itself (vantorIntegration.pluginsToSync): copied into
// the plugins folder of the Tovik home when a version is installed, removed when the agent is uninstalled.
//
// Every entry is checked before anything is removed or copied: a source is a relative folder of the package
// without ".." ("plugin source outside the package: {}"), and a target lies strictly below the Tovik home's
// "plugins" folder once expanded and with links resolved ("plugin target outside {}: {}").
//
// A target belongs to the agent that synced it (the entry's owner), as recorded in "plugin-owners.json" in the
// Tovik home. While that folder is there, another agent's entry for it, for a folder inside it or for a folder
// holding it is refused: "plugin target {} belongs to agent '{}'" (the target inside the owned folder, or that
// folder itself) or "plugin target {} holds {} of agent '{}'" (the owned folder inside the target). A target that
// nobody recorded (one synced before owners were recorded) is taken by the agent that syncs it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "component/manifests.h"
#include "core/result.h"

namespace tovik::component {

inline constexpr std::string_view kPluginSyncLogTarget = "vantor_tovik_lib::agent_host::plugin_sync";

// "~/.tovik/..." below the Tovik home, "~/..." below the user's home folder (the text unchanged when that cannot
// be found), any other text unchanged.
std::filesystem::path plugin_target_path(std::string_view target);

// Copies each entry's source folder of install_folder over its target (the old target removed first); a source that
// is no folder is skipped with WARN "pluginsToSync source missing; skipping". Answers the synced targets in order.
// The targets to copy are recorded as their entries' owners' before the first copy. Errors, with nothing touched:
// an entry out of bounds or another agent's target; "read plugin owners {}: {reason}" or "save plugin owners {}:
// {reason}" (the record; a save first removes the temporaries that writes cut short by a crash left beside it).
// Else "sync plugin {} -> {}" over the copy's error (the targets synced before it stay).
Result<std::vector<std::filesystem::path>> sync_agent_plugins(const std::filesystem::path& install_folder,
                                                              const std::vector<PluginSync>& entries);

// The bounds and owner checks of sync_agent_plugins alone, touching nothing: the first entry refused fails with its
// message.
Result<void> check_plugin_entries(const std::filesystem::path& install_folder, const std::vector<PluginSync>& entries);

// Removes each entry's target and its record; one out of bounds, another agent's, or that cannot be removed is
// logged at WARN "failed to remove synced plugin copy" (`target`, `error`) and skipped (every entry is, when the
// record of owners cannot be read). A record that cannot be saved afterwards is logged at WARN "failed to save
// plugin owners" (`error`).
void remove_synced_plugins(const std::vector<PluginSync>& entries);

// Copies the tree below from into to (created with its parents), leaving out folders named "__pycache__";
// files there already are replaced, others left. Errors "create {}", "read {}", "copy {} -> {}".
Result<void> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovik::component
