// The interface language of the desktop side: one process-wide value, English until something sets it, and
// the shared language file through which the agent's gateway child learns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::shell {
class StoreRegistry;
}

namespace tovik::desktop {

enum class TrayLanguage : std::uint8_t { en = 0, zh = 1, fr = 2, ar = 3 };

// "en", "zh", "fr" or "ar".
std::string_view tray_language_code(TrayLanguage language);

// The current language, read under its lock.
TrayLanguage current_tray_language();

// Any language tag to one of the four: trimmed, lower-cased, "_" read as "-", and the part before the first "-"
// decides: "zh", "fr" or "ar", else English. Never fails.
TrayLanguage normalize_tray_language(std::string_view text);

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

// The name of the shared language file in the temporary folder.
inline constexpr std::string_view kSharedLanguageFileName = "vantor-tovik-language.txt";

struct SharedLanguageFile {
  std::string code;            // the current language's code
  std::filesystem::path path;  // "vantor-tovik-language.txt" in the application's private temporary folder
};

// The current language's code and the shared file's path. Never fails; writes nothing.
SharedLanguageFile shared_language_file_path();

}  // namespace tovik::desktop
