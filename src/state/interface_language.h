// The interface language of the desktop side: one process-wide value, English until something sets it, and the
// shared language file through which the agent's gateway child learns it. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::state {

enum class TrayLanguage : std::uint8_t { en = 0, zh = 1, fr = 2, ar = 3 };

// "en", "zh", "fr" or "ar".
std::string_view tray_language_code(TrayLanguage language);

// The current language, read under its lock.
TrayLanguage current_tray_language();

// Any language tag to one of the four: trimmed, lower-cased, "_" read as "-", and the part before the first "-"
// decides: "zh", "fr" or "ar", else English. Never fails.
TrayLanguage normalize_tray_language(std::string_view text);

// Makes language current (the shared file is written by whoever sets it).
void set_current_tray_language(TrayLanguage language);

// The name of the shared language file in the temporary folder.
inline constexpr std::string_view kSharedLanguageFileName = "vantor-tovik-language.txt";

struct SharedLanguageFile {
  std::string code;            // the current language's code
  std::filesystem::path path;  // "vantor-tovik-language.txt" in the application's private temporary folder
};

// The current language's code and the shared file's path. Never fails; writes nothing.
SharedLanguageFile shared_language_file_path();

}  // namespace tovik::state
