#include "state/interface_language.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/known_folders.h"

namespace tovik::state {
namespace {

std::shared_mutex g_language_mutex;
TrayLanguage g_language = TrayLanguage::en;

}  // namespace

std::string_view tray_language_code(TrayLanguage language) {
  switch (language) {
    case TrayLanguage::zh:
      return "zh";
    case TrayLanguage::fr:
      return "fr";
    case TrayLanguage::ar:
      return "ar";
    case TrayLanguage::en:
      break;
  }
  return "en";
}

void set_current_tray_language(TrayLanguage language) {
  std::unique_lock lock(g_language_mutex);
  g_language = language;
}

TrayLanguage current_tray_language() {
  std::shared_lock lock(g_language_mutex);
  return g_language;
}

SharedLanguageFile shared_language_file_path() {
  auto dir = platform::private_temp_dir();
  // Without the private folder the path still names where it would be; whoever writes there reports the failure.
  const std::filesystem::path folder =
      dir ? *dir : std::filesystem::path(fmt::format("/tmp/vantor-tovik-{}", ::getuid()));
  return {std::string(tray_language_code(current_tray_language())), folder / kSharedLanguageFileName};
}

TrayLanguage normalize_tray_language(std::string_view text) {
  // Only ASCII letters can make one of the three codes, and no other character lower-cases to an ASCII letter
  // that would matter here, so ASCII lower-casing decides as full Unicode lower-casing would.
  std::string_view trimmed = core::trim_white_space(text);
  std::string part;
  for (char c : trimmed) {
    if (c == '-' || c == '_') break;
    part.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (part == "zh") return TrayLanguage::zh;
  if (part == "fr") return TrayLanguage::fr;
  if (part == "ar") return TrayLanguage::ar;
  return TrayLanguage::en;
}

}  // namespace tovik::state
