// The interface language of the desktop side: one process-wide value, English until something sets it, and
// the shared language file through which the agent's gateway child learns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/interface_language.h"

namespace tovik::shell {
class StoreRegistry;
}

namespace tovik::desktop {

using state::current_tray_language;
using state::normalize_tray_language;
using state::tray_language_code;
using state::TrayLanguage;

// Makes language current, then writes its code to the shared language file (replacing it whole). A failed write
// is logged at WARN and not reported.
void write_shared_language_file(TrayLanguage language);

// The text of key in language's table, or nothing when the table has no such key.
std::optional<std::string_view> tray_text(TrayLanguage language, std::string_view key);

// The tray icon's tooltip in language: its "tray.tooltip", else the English one, else the key itself.
std::string tray_tooltip_text(TrayLanguage language);

// The UI settings store and the key of the stored language.
inline constexpr std::string_view kUiSettingsStore = "ui-settings.json";
inline constexpr std::string_view kLanguageKey = "language";

// At start-up: a language stored as a JSON string under "language" of "ui-settings.json" becomes current and is
// written to the shared file; a store that cannot be opened, a missing key or any other value changes nothing.
void restore_tray_language(shell::StoreRegistry& stores);

}  // namespace tovik::desktop
