/*
 * Turns the one application ICO into the tray icon and the windows' icons, and takes the frames
 * off the windows. The tray gets a single entry decoded straight from the bytes in memory, whereas
 * the windows get every entry, read back from a copy written to the temporary folder. Failing to
 * make the tray icon is returned to the caller, while the frame and window-icon steps drop or log
 * their errors. The remembered path of the copy is shared between calls and guarded by a mutex.
 */
#include "desktop/tray_icon.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/log.h"
#include "desktop/ico.h"
#include "desktop/tray_language.h"
#include "desktop/tray_menu.h"
#include "platform/file_read.h"
#include "state/windows.h"

namespace tovik::desktop {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib";

shell::IconImage to_icon(RgbaImage image) { return {image.width, image.height, std::move(image.pixels)}; }

Result<shell::IconImage> load_tray_image(std::span<const std::uint8_t> ico, std::uint32_t target) {
  auto dir = TRY(parse_ico_directory(ico));
  auto entry = TRY(select_icon_entry(dir, target));
  return to_icon(TRY(decode_icon_entry(ico, entry)));
}

// The file once written, remembered for the folder it was written in.
std::mutex g_native_icon_mutex;
// Stays empty until a write succeeds, so a failed write is tried again on the next call.
std::optional<std::filesystem::path> g_native_icon_path;

Result<std::filesystem::path> write_native_icon(std::span<const std::uint8_t> ico,
                                                const Result<std::filesystem::path>& temp_folder) {
  // Held across the whole write, so two callers cannot both find the path unset and write the file
  // twice.
  std::lock_guard lock(g_native_icon_mutex);
  // The caller hands in a folder that may itself be an error; it comes out here and is logged like
  // a failed write.
  const std::filesystem::path folder = TRY(temp_folder);
  const auto file = native_icon_file(folder);
  // Another folder gives another path and so a new copy. For the same path neither the disk nor
  // the bytes of ico are looked at again.
  if (g_native_icon_path == file) return file;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("create {}: {}", file.parent_path().string(), ec.message());
  // The tray reads the file by its name: it is replaced whole, never seen half written.
  const std::string_view bytes(reinterpret_cast<const char*>(ico.data()), ico.size());
  if (auto written = core::atomic_write(file, bytes, {}); !written)
    return fail("write {}: {}", file.string(), written.error().system_error);
  g_native_icon_path = file;
  return file;
}

// All or nothing: one entry that does not decode fails the whole load, so no window is given a
// partial set.
Result<std::vector<shell::IconImage>> load_icon_file(const std::filesystem::path& file) {
  auto data = platform::read_whole_file(file);
  if (!data) return fail("open {}: {}", file.string(), std::strerror(data.error()));
  const std::vector<std::uint8_t> bytes(data->begin(), data->end());
  auto dir = TRY_CTX(parse_ico_directory(bytes), fmt::format("load {}", file.string()));
  // Without this check an empty directory would count as a success with no images to set.
  if (dir.entries.empty()) return fail("load {}: ICO has no entries", file.string());
  std::vector<shell::IconImage> images;
  for (const auto& e : dir.entries)
    images.push_back(to_icon(TRY_CTX(decode_icon_entry(bytes, e), fmt::format("load {}", file.string()))));
  return images;
}

}  // namespace

void apply_window_frames(shell::Shell& shell) {
  // An undecorated window has no shadow of its own here, so switching the frame off does both.
  for (auto label : {state::kMainWindow, state::kTrayMenuWindow, state::kPetOverlayWindow})
    if (shell.has_window(label)) (void)shell.set_decorations(label, false);
}

// A side of 0 or 12 gives 16, while 20 stays 20.
std::uint32_t tray_icon_target_size(std::uint32_t small_icon) { return small_icon < 17 ? 16 : small_icon; }

Result<void> create_main_tray(shell::Shell& shell, std::span<const std::uint8_t> ico) {
  const std::uint32_t target = tray_icon_target_size(shell.small_icon_size());
  auto image = load_tray_image(ico, target);
  if (!image) return fail("failed to load {} icon from icon.ico: {}", "tray", image.error().text());

  shell::TrayIconSpec spec;
  spec.id = std::string(kTrayIconId);
  spec.icon = std::move(*image);
  spec.tooltip = tray_tooltip_text(current_tray_language());
  spec.on_event = open_tray_menu_popup;
  spec.on_menu_event = handle_tray_menu_event;
  const bool shown = TRY(shell.create_tray_icon(std::move(spec)));
  if (!shown)
    log::warn(kTarget, "the desktop shows no tray icon: closing the main window quits the application (continuing)");
  // A record that is already managed is updated in place, so whoever holds it sees the new value.
  auto presence = shell.managed().get<TrayPresence>();
  if (!presence) {
    presence = std::make_shared<TrayPresence>();
    shell.managed().manage(presence);
  }
  presence->shown = shown;
  return {};
}

std::filesystem::path native_icon_file(const std::filesystem::path& temp_folder) { return temp_folder / "icon.ico"; }

void apply_native_window_icon(shell::Shell& shell, std::span<const std::uint8_t> ico,
                              const Result<std::filesystem::path>& temp_folder) {
  auto file = write_native_icon(ico, temp_folder);
  // The write's error is carried over into the load's result type, so the one check below covers
  // both steps.
  auto images = file ? load_icon_file(*file) : Result<std::vector<shell::IconImage>>(std::unexpected(file.error()));
  if (!images) {
    log::warn(kTarget, "failed to apply native window icons", {{"error", images.error()}});
    return;
  }
  for (auto label : {state::kMainWindow, state::kTrayMenuWindow, state::kPetOverlayWindow})
    if (shell.has_window(label)) (void)shell.set_window_icon(label, *images);
}

}  // namespace tovik::desktop
