// The tray icon's handlers and the "tray-menu" popup: a borderless web window placed next to the click on the
// icon, sized by its page, hidden when it loses the focus or the page is done with it. Everything here runs on
// the main thread. Sizes and positions are physical screen pixels unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace tovik::desktop {

inline constexpr std::string_view kTrayIconId = "main-tray";

enum class SubmenuSide { left, right };
std::string_view submenu_side_name(SubmenuSide side);  // "left" or "right"
// The script that raises the DOM event "tray-menu-submenu-side" with the side in the popup's page.
std::string submenu_side_script(SubmenuSide side);

// At every opening, before the language, the popup's page hears whether "main" is on the screen (shown and not
// minimised): the DOM event "tray-main-window" with "shown" or "hidden", so that it offers "Hide Tovik" or "Show
// Tovik" only. The icon's tooltip is taken away while the popup is open (it would be drawn over it) and given back
// when the popup is hidden.
inline constexpr std::string_view kTrayMainWindowDomEvent = "tray-main-window";
std::string main_window_script(bool on_screen);

// The popup is hidden (by the page, an action or the loss of the focus): the icon has its tooltip again.
void tray_menu_closed(shell::Shell& shell);

struct WorkArea {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

// The work area of the monitor that contains the point, if any.
std::optional<WorkArea> work_area_at(const std::vector<shell::MonitorInfo>& monitors, double x, double y);

struct TrayMenuPlacement {
  std::int32_t left = 0;
  std::int32_t top = 0;
  SubmenuSide side = SubmenuSide::right;
  friend bool operator==(const TrayMenuPlacement&, const TrayMenuPlacement&) = default;
};

// Where a popup of w by h goes for a click at (x, y): its bottom edge 10 px below the click (or opening downwards
// when that would leave the work area's top), kept 12 px above the work area's bottom, and to the right of the
// click when the popup fits there, else turned to the left with its submenu side. Without a work area: left at
// x, bottom 10 px below y (at y when that is negative), side right.
TrayMenuPlacement place_tray_menu(const std::optional<WorkArea>& area, double x, double y, double w, double h);

// The click point of the open popup, or nothing when it is closed.
std::optional<shell::Position> tray_menu_anchor();

// The tray icon's event handler: a left-button release shows "main", a right-button release opens the popup
// at the pointer. Every other event does nothing.
void open_tray_menu_popup(shell::Shell& shell, const shell::TrayIconEvent& event);

// The tray icon's menu handler: "tray-open-settings", "tray-open-chat", "tray-show", "tray-hide", "tray-quit";
// other ids are ignored.
void handle_tray_menu_event(shell::Shell& shell, std::string_view menu_id);

// Closes the anchor, puts the popup back to its opening width, hides it and gives the icon its tooltip back.
// Failures are dropped.
void hide_tray_menu_window(shell::Shell& shell);

// Resizes the popup to width (244 to 400 logical px, 244 when absent) by height (logical px, at least 200
// physical px) and, while it is shown at an open anchor, places it again and sends the submenu side.
Result<void> resize_tray_menu(shell::Shell& shell, double height, std::optional<double> width);

// Shows "main", then emits "tray:navigate" with "/".
void navigate_to_chat(shell::Shell& shell);
// Shows "main", then emits "tray:open-settings-dialog" with null.
void open_settings_dialog(shell::Shell& shell);
// Hides "main"; failures are dropped.
void hide_main_window(shell::Shell& shell);

// The quit: stops every child on the async runtime, then asks the shell to exit with code 0. Returns at once, so
// that the loop goes on meanwhile (the windows draw and answer until the loop ends). The first ask of a run begins
// the quit; later ones (a second click, a signal during the quit) join it. Any thread.
void quit_application(shell::Shell& shell);
// The same, holding the calling thread until the children are stopped (for when the loop cannot go on: the display
// has been lost). The stop needs nothing of the main thread. Must not be called from a task of the runtime.
void quit_application_and_wait(shell::Shell& shell);

// The page's popup menu actions: "open-settings", "open-chat", "show", "hide", "quit"; the popup is hidden
// first, whatever the action. Other texts only hide it.
void run_tray_menu_action(shell::Shell& shell, std::string_view action);

}  // namespace tovik::desktop
