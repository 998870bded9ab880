// The window-event hook and the reveal of the main window.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace tovik::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayMenuWindow = "tray-menu";
inline constexpr std::string_view kPetOverlayWindow = "pet-overlay";

// Closing "main" hides it and keeps the program running (or quits, when the desktop shows no tray icon);
// "tray-menu" hides when it loses the focus.
void on_window_event(shell::Shell& shell, std::string_view label, const shell::WindowEvent& event,
                     shell::CloseRequest& close);

// Shows, un-minimises and focuses "main"; silent when it is missing or a request fails.
void show_main_window(shell::Shell& shell);

}  // namespace tovik::app
