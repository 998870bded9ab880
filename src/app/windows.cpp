#include "app/windows.h"

namespace tovik::app {

void on_window_event(shell::Shell& shell, std::string_view label, const shell::WindowEvent& event,
                     shell::CloseRequest& close) {
  using Kind = shell::WindowEvent::Kind;
  if (label == kMainWindow && event.kind == Kind::CloseRequested) {
    (void)shell.hide(label);
    close.prevent_close();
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
