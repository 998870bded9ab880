/*
 * Holds the tray texts in four languages and carries a chosen language to the places that use it.
 * Whether the language comes from the settings store at start-up or from another caller, it goes
 * through write_shared_language_file, which sets the process-wide value before it writes the file.
 * Texts are found by key in a compile-time table picked by the language's enum value.
 */
#include "desktop/tray_language.h"

#include <unistd.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/known_folders.h"
#include "shell/store.h"

namespace tovik::desktop {
namespace {

constexpr std::string_view kTrayLanguageTarget = "vantor_tovik_lib::tray_i18n";

using TextTable = std::array<std::pair<std::string_view, std::string_view>, 10>;

// The tray texts, by language in the order of TrayLanguage. Only "tray.tooltip" is used on this side.
constexpr std::array<TextTable, 4> kTexts = {{
    {{{"tray.tooltip", "Tovik - AI Assistant"},
      {"tray.tooltipWithStatus", "Tovik - {{status}}"},
      {"tray.showTovik", "Show Tovik"},
      {"tray.hideTovik", "Hide Tovik"},
      {"tray.gatewayStatus", "Gateway Status"},
      {"tray.running", "Running"},
      {"tray.quickActions", "Quick Actions"},
      {"tray.openChat", "Open Chat"},
      {"tray.openSettings", "Open Settings"},
      {"tray.quitTovik", "Quit Tovik"}}},
    {{{"tray.tooltip", "Tovik - AI 助手"},
      {"tray.tooltipWithStatus", "Tovik - {{status}}"},
      {"tray.showTovik", "显示 Tovik"},
      {"tray.hideTovik", "隐藏 Tovik"},
      {"tray.gatewayStatus", "Gateway 状态"},
      {"tray.running", "运行中"},
      {"tray.quickActions", "快捷操作"},
      {"tray.openChat", "打开聊天"},
      {"tray.openSettings", "打开设置"},
      {"tray.quitTovik", "退出 Tovik"}}},
    {{{"tray.tooltip", "Tovik - Assistant IA"},
      {"tray.tooltipWithStatus", "Tovik - {{status}}"},
      {"tray.showTovik", "Afficher Tovik"},
      {"tray.hideTovik", "Masquer Tovik"},
      {"tray.gatewayStatus", "État du Gateway"},
      {"tray.running", "En cours"},
      {"tray.quickActions", "Actions rapides"},
      {"tray.openChat", "Ouvrir la conversation"},
      {"tray.openSettings", "Ouvrir les paramètres"},
      {"tray.quitTovik", "Quitter Tovik"}}},
    {{{"tray.tooltip", "Tovik - مساعد ذكاء اصطناعي"},
      {"tray.tooltipWithStatus", "Tovik - {{status}}"},
      {"tray.showTovik", "إظهار Tovik"},
      {"tray.hideTovik", "إخفاء Tovik"},
      {"tray.gatewayStatus", "حالة Gateway"},
      {"tray.running", "قيد التشغيل"},
      {"tray.quickActions", "إجراءات سريعة"},
      {"tray.openChat", "فتح الدردشة"},
      {"tray.openSettings", "فتح الإعدادات"},
      {"tray.quitTovik", "إنهاء Tovik"}}},
}};

}  // namespace

void write_shared_language_file(TrayLanguage language) {
  // Done before anything that can fail: this process uses the new language even when the file
  // cannot be written.
  state::set_current_tray_language(language);
  const auto code = tray_language_code(language);
  // Only success matters here: without a private temporary folder the write is not tried. The path
  // itself comes from state.
  auto dir = platform::private_temp_dir();
  const std::filesystem::path path = state::shared_language_file_path().path;
  if (!dir) {
    log::warn(kTrayLanguageTarget, "failed to write shared language file", {{"error", dir.error()}, {"path", path}});
    return;
  }
  core::AtomicWriteOptions options;
  auto written = core::atomic_write(path, code, options);
  if (!written) {
    Error e = written.error().to_error();
    log::warn(kTrayLanguageTarget, "failed to write shared language file", {{"error", e}, {"path", path}});
  }
}

// The answered view points into a string literal, so it stays valid for the whole run.
std::optional<std::string_view> tray_text(TrayLanguage language, std::string_view key) {
  // The enum value is the index, so a new language needs its table at the matching place in
  // kTexts.
  const auto& table = kTexts[static_cast<std::size_t>(language)];
  for (const auto& [k, text] : table)
    if (k == key) return text;
  return std::nullopt;
}

std::string tray_tooltip_text(TrayLanguage language) {
  constexpr std::string_view key = "tray.tooltip";
  // With the present tables this first lookup succeeds in each of the four languages; the two
  // steps after it matter once a table loses the key.
  if (auto t = tray_text(language, key)) return std::string(*t);
  if (auto t = tray_text(TrayLanguage::en, key)) return std::string(*t);
  return std::string(key);
}

void restore_tray_language(shell::StoreRegistry& stores) {
  auto store = stores.open(std::string(kUiSettingsStore));
  if (!store) return;
  auto value = (*store)->get(std::string(kLanguageKey));
  // Covers a failed read, a missing key and a value of another type. The type test has to come
  // before get<std::string>, which throws on JSON that is not a string.
  if (!value || !*value || !(*value)->is_string()) return;
  // Goes through the writer rather than only setting the value, so that the shared file agrees
  // with it from start-up on.
  write_shared_language_file(normalize_tray_language((*value)->get<std::string>()));
}

}  // namespace tovik::desktop
