#include "desktop/tray_language.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace tovik::desktop {
namespace {

std::shared_mutex g_language_mutex;
TrayLanguage g_language = TrayLanguage::en;

}  // namespace

std::string_view tray_language_code(TrayLanguage language) {
  switch (language) {
    case TrayLanguage::zh: return "zh";
    case TrayLanguage::fr: return "fr";
    case TrayLanguage::ar: return "ar";
    case TrayLanguage::en: break;
  }
  return "en";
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

}  // namespace tovik::desktop
