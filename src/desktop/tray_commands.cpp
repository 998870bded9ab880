/*
 * Answers the page's tray requests by reading the arguments and passing the work on to the
 * language, popup and action functions. Syncing the language is the one command with several steps
 * of its own: it makes the language current and writes the shared file, then stores the code, then
 * refreshes the tooltip and announces the change. An argument that cannot be read ends its command
 * through TRY before the shell is touched.
 */
#include "desktop/tray_commands.h"

#include <memory>
#include <string>

#include "context/event_names.h"
#include "desktop/tray_language.h"
#include "desktop/tray_menu.h"
#include "shell/store.h"

namespace tovik::desktop {

using nlohmann::ordered_json;

Result<ordered_json> current_tray_language_command(command::CommandCall&) {
  return ordered_json(std::string(tray_language_code(current_tray_language())));
}

Result<ordered_json> sync_tray_language_command(command::CommandCall& call) {
  const auto text = TRY(call.args().get<std::string>("language"));
  shell::Shell& shell = *call.shell;
  const TrayLanguage language = normalize_tray_language(text);
  write_shared_language_file(language);
  // The normalised code is stored, not the page's text, so the store and the shared file hold the
  // same code.
  const std::string code(tray_language_code(language));

  auto stores = shell.managed().get<shell::StoreRegistry>();
  if (!stores) return fail("open ui settings store: the key-value store is not available");
  auto store = stores->open(std::string(kUiSettingsStore));
  if (!store) return fail("open ui settings store: {}", store.error().text());
  // The store reads its file on first use: a file that cannot be read fails here, before anything is changed.
  if (auto loaded = (*store)->entries(); !loaded) return fail("open ui settings store: {}", loaded.error().text());
  if (auto saved = (*store)->set(std::string(kLanguageKey), code); !saved)
    return fail("save ui settings store: {}", saved.error().text());

  // The language is already stored here, so a tooltip that cannot be set does not fail the
  // command.
  if (shell.has_tray_icon(kTrayIconId))
    (void)shell.set_tray_tooltip(kTrayIconId, tray_tooltip_text(current_tray_language()));
  shell.emit(context::kTrayLanguageChangedEvent, std::string(tray_language_code(current_tray_language())));
  return ordered_json(nullptr);
}

Result<ordered_json> hide_tray_menu_command(command::CommandCall& call) {
  hide_tray_menu_window(*call.shell);
  return ordered_json(nullptr);
}

Result<ordered_json> tray_menu_resize_command(command::CommandCall& call) {
  auto args = call.args();
  const double height = TRY(args.get<double>("height"));
  // Stays empty when the page gives no width; resize_tray_menu then takes its minimum of 244.
  const auto width = TRY(args.opt<double>("width"));
  TRY(resize_tray_menu(*call.shell, height, width));
  return ordered_json(nullptr);
}

Result<ordered_json> tray_menu_action_command(command::CommandCall& call) {
  const auto action = TRY(call.args().get<std::string>("action"));
  run_tray_menu_action(*call.shell, action);
  return ordered_json(nullptr);
}

}  // namespace tovik::desktop
