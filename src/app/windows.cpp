#include "app/windows.h"

#include "desktop/tray_icon.h"
#include "desktop/tray_menu.h"

namespace tovik::app {

void on_window_event(shell::Shell& shell, std::string_view label, const shell::WindowEvent& event,
                     shell::CloseRequest& close) {
  using Kind = shell::WindowEvent::Kind;
  if (label == kMainWindow && event.kind == Kind::CloseRequested) {
    close.prevent_close();
    // Without a tray icon the user could not reach a hidden window again, nor quit: closing quits.
    auto tray = shell.managed().get<desktop::TrayPresence>();
    if (tray && !tray->shown) {
      desktop::quit_application(shell);
      return;
    }
    (void)shell.hide(label);
    return;
  }
  if (label == kTrayMenuWindow && event.kind == Kind::Focused && !event.focused) {
    (void)shell.hide(label);
  }
}

void show_main_window(shell::Shell& shell) {
  if (!shell.has_window(kMainWindow)) return;
  (void)shell.show(kMainWindow);
  (void)shell.unminimize(kMainWindow);
  (void)shell.set_focus(kMainWindow);
}

}  // namespace tovik::app
