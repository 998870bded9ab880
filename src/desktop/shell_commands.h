// The page's small desktop commands: the clipboard, the onboarding "SOUL.md", the build's architecture, and
// opening or revealing paths and the sound settings through the desktop shell's opener. All but the clipboard's
// file list run on the main thread; none keeps anything between calls.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::desktop {

// The sound settings programs, the first installed of which shell_open_microphone_settings starts.
inline constexpr std::array<std::string_view, 2> kSoundSettingsApps = {"gnome-sound-panel.desktop",
                                                                       "pavucontrol.desktop"};

// The architecture the program is built for, fixed at compile time ("x86_64" on x86-64).
std::string_view build_arch();

// Writes content to "SOUL.md" in home (created with its parents when missing) through core::atomic_write; the error is
// one of "failed to create Tovik home: ", "failed to create temp SOUL.md: ", "failed to write temp SOUL.md: " or
// "failed to atomically replace SOUL.md: " with the system's text and its number ("Is a directory (os error 21)").
// An earlier "SOUL.md" stays whole on failure.
Result<std::filesystem::path> write_soul_md(const std::filesystem::path& home, std::string_view content);

// `text` -> null, or "clipboard set_text failed: " and the shell's text.
Result<nlohmann::ordered_json> write_clipboard_command(command::CommandCall& call);
// No arguments -> the paths of the local files the clipboard holds as a list (a file manager's Copy), in order;
// [] when it holds none. Asked of the clipboard on the main thread and awaited, since the clipboard's owner answers
// when it will. Fails with "read clipboard file paths: " and the reason.
rt::Task<Result<nlohmann::ordered_json>> read_clipboard_file_paths_command(command::CommandCall& call);
// `content` -> the path of the "SOUL.md" it wrote in the Tovik home; logs it.
Result<nlohmann::ordered_json> write_soul_md_command(command::CommandCall& call);
// No arguments -> build_arch().
Result<nlohmann::ordered_json> app_arch_command(command::CommandCall& call);
// `path` -> null, or "reveal in dir: " and the reason.
Result<nlohmann::ordered_json> shell_show_item_in_folder_command(command::CommandCall& call);
// `path` -> "" when the default program was started, else the failure text (never rejects).
Result<nlohmann::ordered_json> shell_open_path_command(command::CommandCall& call);
// No arguments -> null, or "open microphone settings: " and the reason.
Result<nlohmann::ordered_json> shell_open_microphone_settings_command(command::CommandCall& call);

}  // namespace tovik::desktop
