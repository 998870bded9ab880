// Keeping an agent's install root down to what a rollback can still use: every staging folder (an interrupted
// extraction's, or a version folder a crashed promotion had set aside) goes, and so does every folder named by a
// semantic version other than the current and the previous one. The current or previous version's folder that a
// crashed promotion left set aside while the version folder itself is missing is put back instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovik::component {

// Never fails and reports nothing: a listing that fails ends its pass, an unreadable entry is skipped, a removal
// that fails leaves what it could not remove. The keep comparison is on the exact text ("1.2.0+b" is not "1.2.0");
// folders whose names are not complete semantic versions (white space around one ignored, as the registry's
// versions are read), and plain files, are never removed by the version pass.
void prune_agent_versions(const std::filesystem::path& install_root, std::optional<std::string_view> current,
                          std::optional<std::string_view> previous);

}  // namespace tovik::component
