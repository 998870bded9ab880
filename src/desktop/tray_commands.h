// The page's tray commands: the tray language, and the popup menu's hide, resize and actions.
#pragma once

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"

namespace tovik::desktop {

// No arguments -> the current language's code ("en", "zh", "fr" or "ar").
Result<nlohmann::ordered_json> current_tray_language_command(command::CommandCall& call);
// `language` -> null. Makes it current, writes the shared file, stores it in "ui-settings.json", updates the
// tooltip and emits "tray:language-changed"; fails with "open ui settings store: {}" or
// "save ui settings store: {}".
Result<nlohmann::ordered_json> sync_tray_language_command(command::CommandCall& call);
// No arguments -> null; hides the popup.
Result<nlohmann::ordered_json> hide_tray_menu_command(command::CommandCall& call);
// `height`, `width` (optional) -> null, or the shell's error text.
Result<nlohmann::ordered_json> tray_menu_resize_command(command::CommandCall& call);
// `action` -> null; hides the popup, then runs the action.
Result<nlohmann::ordered_json> tray_menu_action_command(command::CommandCall& call);

}  // namespace tovik::desktop
