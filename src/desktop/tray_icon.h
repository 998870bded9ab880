// The start-up steps that prepare the desktop surface: the windows' frames, the tray icon "main-tray" and the
// windows' native icon, all taken from the one application icon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"
#include "shell/shell.h"

namespace tovik::desktop {

// Takes the frame off "main", "tray-menu" and "pet-overlay"; a missing window is skipped, errors are dropped.
void apply_window_frames(shell::Shell& shell);

// The tray icon's side for a system small-icon side: never below 16.
std::uint32_t tray_icon_target_size(std::uint32_t small_icon);

// Whether the user can reach the application through the tray icon. Managed in the shell's state by
// create_main_tray: without a visible icon, closing "main" quits instead of hiding it.
struct TrayPresence {
  bool shown = false;
};

// Builds "main-tray" from ico (the chosen entry for the small-icon size) with the tooltip in the current
// language and the popup's handlers. An icon that cannot be loaded fails with
// "failed to load tray icon from icon.ico: {}"; a failure of the shell to make the icon is returned as it is.
// When the desktop shows no tray icon, a WARN is logged and start-up goes on.
Result<void> create_main_tray(shell::Shell& shell, std::span<const std::uint8_t> ico);

// "icon.ico" in the folder: where the native-icon copy of the application icon is written.
std::filesystem::path native_icon_file(const std::filesystem::path& temp_folder);

// Writes the application icon to the native-icon file in temp_folder (once per process while it succeeds) and
// sets every image of it as the icon of "main", "tray-menu" and "pet-overlay". A failure is logged at WARN
// "failed to apply native window icons" and the windows keep their icon.
void apply_native_window_icon(shell::Shell& shell, std::span<const std::uint8_t> ico,
                              const Result<std::filesystem::path>& temp_folder);

}  // namespace tovik::desktop
