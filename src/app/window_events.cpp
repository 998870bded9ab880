#include "app/window_events.h"

#include "acp/turns.h"

#include "desktop/tray_icon.h"
#include "desktop/tray_menu.h"
#include "state/windows.h"

namespace tovik::app {

void on_window_event(shell::Shell& shell, std::string_view label, const shell::WindowEvent& event,
                     shell::CloseRequest& close) {
  using Kind = shell::WindowEvent::Kind;
  if (label == state::kMainWindow && event.kind == Kind::PageEnded) {
    // The chat's page is gone with its process: the answers it waited for would stream to nobody.
    auto runtime = shell.managed().get<rt::Runtime>();
    (runtime ? *runtime : rt::Runtime::global()).spawn(acp::cancel_turns_under_way(shell));
    return;
  }
  if (label == state::kMainWindow && event.kind == Kind::CloseRequested) {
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
  if (label == state::kTrayMenuWindow && event.kind == Kind::Focused && !event.focused) {
    (void)shell.hide(label);
    desktop::tray_menu_closed(shell);
  }
}

}  // namespace tovik::app
