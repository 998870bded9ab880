// The shell's window-event hook.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace tovik::app {

// Closing "main" hides it and keeps the program running (or quits, when the desktop shows no tray icon);
// "tray-menu" hides when it loses the focus. When the page of "main" ends with its web process, every chat turn
// under way is cancelled.
void on_window_event(shell::Shell& shell, std::string_view label, const shell::WindowEvent& event,
                     shell::CloseRequest& close);

}  // namespace tovik::app
