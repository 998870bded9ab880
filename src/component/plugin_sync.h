// The plug-in folders an agent package brings for the agent itself (vantorIntegration.pluginsToSync): copied into
// the plugins folder of the Tovik home when a version is installed, removed when the agent is uninstalled.
//
// Every entry is checked before anything is removed or copied: a source is a relative folder of the package
// without ".." ("plugin source outside the package: {}"), and a target lies strictly below the Tovik home's
// "plugins" folder once expanded and with links resolved ("plugin target outside {}: {}").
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
// Errors: an entry out of bounds (nothing touched), or "sync plugin {} -> {}" over the copy's error (the targets
// synced before it stay).
Result<std::vector<std::filesystem::path>> sync_agent_plugins(const std::filesystem::path& install_folder,
                                                              const std::vector<PluginSync>& entries);

// Removes each entry's target; one out of bounds or that cannot be removed is logged at WARN "failed to remove
// synced plugin copy" (`target`, `error`) and skipped.
void remove_synced_plugins(const std::vector<PluginSync>& entries);

// Copies the tree below from into to (created with its parents), leaving out folders named "__pycache__";
// files there already are replaced, others left. Errors "create {}", "read {}", "copy {} -> {}".
Result<void> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovik::component
