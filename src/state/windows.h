// The application's window labels and the reveal of the main window.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace tovik::state {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayMenuWindow = "tray-menu";
inline constexpr std::string_view kPetOverlayWindow = "pet-overlay";

// Shows, un-minimises and focuses "main"; silent when it is missing or a request fails.
void show_main_window(shell::Shell& shell);

}  // namespace tovik::state
