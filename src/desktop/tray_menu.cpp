/*
 * Runs the tray's popup menu and the actions chosen from it. A right click sizes, places and shows
 * the popup and keeps the click point as its anchor; a later resize places it again from that
 * anchor, and hiding clears it. The placement is plain arithmetic that touches no window, and its
 * result reaches the page through events and scripts. Quitting goes through one managed progress
 * record, so the children are stopped once however many callers ask.
 */
#include "desktop/tray_menu.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "context/event_names.h"
#include "core/log.h"
#include "core/runtime.h"
#include "desktop/tray_language.h"
#include "gateway/stop_all.h"
#include "state/app_state.h"
#include "state/windows.h"

namespace tovik::desktop {
namespace {

constexpr std::string_view kTrayMenuTarget = "vantor_tovik_lib::tray";
constexpr std::string_view kPopup = state::kTrayMenuWindow;

constexpr double kOpenWidth = 400;        // logical px, when opened or hidden
constexpr double kDefaultHeight = 360;    // logical px, when the current height cannot be read
constexpr double kMinOpenHeight = 240;    // physical px
constexpr double kMinResizeHeight = 200;  // physical px
constexpr double kMinResizeWidth = 244;   // logical px; also the width when none is given
// The rest of the open width, 156 of 400, is the room for a submenu beside the panel.
constexpr double kPanelWidth = 244;       // of kOpenWidth
constexpr double kBelowClick = 10;        // physical px
constexpr double kBottomMargin = 12;      // physical px

std::mutex g_anchor_mutex;
// The click the popup was opened for; empty once it is hidden. Read and written only under
// g_anchor_mutex.
std::optional<shell::Position> g_anchor;

void set_anchor(std::optional<shell::Position> at) {
  std::lock_guard lock(g_anchor_mutex);
  g_anchor = at;
}

// ceil(v) into 0 .. 2^32 - 1.
double physical_extent(double v) {
  // Rounding up keeps the last part of a pixel: 244 at scale 1.1 is 268.4 and gives 269.
  const double c = std::ceil(v);
  // Without the NaN test, std::min below would hand the NaN on as a size.
  if (std::isnan(c) || c < 0) return 0;
  return std::min(c, 4294967295.0);
}

// Nearest integer (halves away from zero) into the signed 32-bit range; not a number gives 0.
std::int32_t to_pixel(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are tested before the cast, because converting a double outside the integer's range
  // is undefined.
  if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::optional<double> scale_of(shell::Shell& shell) {
  auto state = shell.window_state(kPopup);
  if (!state) return std::nullopt;
  return state->scale_factor;
}

// Places the popup for the click and moves it there; answers the submenu side.
Result<SubmenuSide> position_tray_menu(shell::Shell& shell, double x, double y, double w, double h) {
  // Stays empty both when the monitors cannot be read and when the click lies on none of them;
  // place_tray_menu then uses its simpler rule.
  std::optional<WorkArea> area;
  if (auto monitors = shell.monitors()) area = work_area_at(*monitors, x, y);
  const TrayMenuPlacement p = place_tray_menu(area, x, y, w, h);
  TRY(shell.set_position(kPopup, {static_cast<double>(p.left), static_cast<double>(p.top)}));
  return p.side;
}

std::string language_script() {
  // In fmt the doubled braces come out as single ones; only the inner pair is a placeholder.
  return fmt::format("window.dispatchEvent(new CustomEvent('tray-set-language',{{detail:'{}'}}));",
                     tray_language_code(current_tray_language()));
}

// Every window hears the side as an event; the popup, which may not subscribe to events, also as a DOM event of
// the same name raised by script. A failed emit or script is dropped.
void announce_submenu_side(shell::Shell& shell, SubmenuSide side) {
  shell.emit(context::kTraySubmenuSideEvent, submenu_side_name(side));
  (void)shell.eval_script(kPopup, submenu_side_script(side));
}

// Whether "main" is on the screen: shown and not minimised.
bool main_on_screen(shell::Shell& shell) {
  auto state = shell.window_state(state::kMainWindow);
  return state && state->visible && !state->minimized;
}

// The icon's tooltip would be drawn over the open popup (the pointer is still on the icon): it has none while the
// popup is open.
void quiet_tray_tooltip(shell::Shell& shell) {
  if (shell.has_tray_icon(kTrayIconId)) (void)shell.set_tray_tooltip(kTrayIconId, "");
}

// Size, position and scripts come before show, so the popup appears in its final place. A failed
// size or position ends the opening with the popup not shown.
void open_popup(shell::Shell& shell, shell::Position at) {
  if (!shell.has_window(kPopup)) return;
  set_anchor(at);
  const double scale = scale_of(shell).value_or(1.0);
  double height = physical_extent(kDefaultHeight * scale);
  // The height from the last resize is kept; 360 logical px serves only when the state cannot be
  // read. The floor of 240 holds for both.
  if (auto state = shell.window_state(kPopup)) height = state->outer_size.height;
  height = std::max(height, kMinOpenHeight);
  const double width = physical_extent(kOpenWidth * scale);
  if (!shell.set_size(kPopup, {width, height})) return;
  (void)shell.set_decorations(kPopup, false);
  auto side = position_tray_menu(shell, at.x, at.y, width, height);
  if (!side) return;
  announce_submenu_side(shell, *side);
  (void)shell.eval_script(kPopup, main_window_script(main_on_screen(shell)));
  quiet_tray_tooltip(shell);
  if (!shell.show(kPopup)) return;
  if (!shell.set_focus(kPopup)) return;
  (void)shell.eval_script(kPopup, language_script());
}

}  // namespace

std::string_view submenu_side_name(SubmenuSide side) { return side == SubmenuSide::left ? "left" : "right"; }

std::string submenu_side_script(SubmenuSide side) {
  return fmt::format("window.dispatchEvent(new CustomEvent('{}',{{detail:'{}'}}));",
                     context::kTraySubmenuSideEvent.text, submenu_side_name(side));
}

std::string main_window_script(bool on_screen) {
  return fmt::format("window.dispatchEvent(new CustomEvent('{}',{{detail:'{}'}}));", kTrayMainWindowDomEvent,
                     on_screen ? "shown" : "hidden");
}

// The counterpart of quiet_tray_tooltip. It takes the language current now, which may have changed
// while the popup was open.
void tray_menu_closed(shell::Shell& shell) {
  if (shell.has_tray_icon(kTrayIconId))
    (void)shell.set_tray_tooltip(kTrayIconId, tray_tooltip_text(current_tray_language()));
}

std::optional<WorkArea> work_area_at(const std::vector<shell::MonitorInfo>& monitors, double x, double y) {
  for (const auto& m : monitors) {
    // The left and top edges belong to a monitor, the right and bottom ones do not, so a point on
    // a seam has one owner: beside a screen spanning 0 to 1920, x = 1920 is on the next. The test
    // uses the full monitor but answers its work area, so a click on a taskbar outside that area
    // still finds its screen.
    if (x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y && y < m.position.y + m.size.height)
      return WorkArea{m.work_position.x, m.work_position.y, m.work_size.width, m.work_size.height};
  }
  return std::nullopt;
}

// Example: area 0,0 of 1920 x 1040, click at 1800,1060, popup 400 x 360. The panel is 244 wide and
// would end at 2044, so left becomes 1556; the full width would end at 1956, so the side is left
// and left becomes 1400. Top starts at 710, would end at 1070, past 1028, and becomes 668.
TrayMenuPlacement place_tray_menu(const std::optional<WorkArea>& area, double x, double y, double w, double h) {
  double left = x;
  double top = y + kBelowClick - h;
  SubmenuSide side = SubmenuSide::right;
  if (!area) {
    if (top < 0) top = y;
  } else {
    const double l = area->left, t = area->top;
    const double r = l + area->width, b = t + area->height;
    // The panel's share of the actual width: 600 px at scale 1.5 give 366.
    const double panel = std::ceil((w / kOpenWidth) * kPanelWidth);
    double left0 = r < x + panel ? x - panel : x;
    // The panel fits but the submenu room to its right does not. Moving the window left by that
    // room leaves the panel where it was, with the room now on its left.
    if (left0 + w > r) {
      side = SubmenuSide::left;
      left0 -= std::max(w - panel, 0.0);
    }
    left = std::max(l, left0);
    // When the popup is wider than the area, the left edge wins.
    if (left + w > r) left = std::max(l, r - w);

    double top0 = y + kBelowClick - h;
    // No room above the click, so the popup opens downwards from it.
    if (top0 < t) top0 = y;
    if (top0 + h > b - kBottomMargin) top0 = b - kBottomMargin - h;
    // Applied last, so a popup too tall for the area keeps its top visible and runs over at the
    // bottom.
    top = std::max(t, top0);
  }
  return {to_pixel(left), to_pixel(top), side};
}

std::optional<shell::Position> tray_menu_anchor() {
  std::lock_guard lock(g_anchor_mutex);
  return g_anchor;
}

void open_tray_menu_popup(shell::Shell& shell, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  // A click is reported for the press and for the release; acting on the release alone handles it
  // once.
  if (event.kind != E::Kind::Click || event.state != E::ButtonState::Up) return;
  if (event.button == E::Button::Left) state::show_main_window(shell);
  else if (event.button == E::Button::Right) open_popup(shell, event.position);
}

void handle_tray_menu_event(shell::Shell& shell, std::string_view menu_id) {
  if (menu_id == "tray-open-settings") open_settings_dialog(shell);
  else if (menu_id == "tray-open-chat") navigate_to_chat(shell);
  else if (menu_id == "tray-show") state::show_main_window(shell);
  else if (menu_id == "tray-hide") hide_main_window(shell);
  else if (menu_id == "tray-quit") quit_application(shell);
}

void hide_tray_menu_window(shell::Shell& shell) {
  if (!shell.has_window(kPopup)) return;
  // Cleared before the popup is hidden, so a resize arriving later does not move it to the old
  // click.
  set_anchor(std::nullopt);
  const auto scale = scale_of(shell);
  // Goes back to the open width, 500 px at scale 1.25, and keeps the height, which open_popup
  // reads next time.
  const double target = scale ? physical_extent(kOpenWidth * *scale) : kOpenWidth;
  if (auto state = shell.window_state(kPopup); state && state->outer_size.width != target)
    (void)shell.set_size(kPopup, {target, state->outer_size.height});
  (void)shell.hide(kPopup);
  tray_menu_closed(shell);
}

Result<void> resize_tray_menu(shell::Shell& shell, double height, std::optional<double> width) {
  const double logical_width = width.value_or(kMinResizeWidth);
  if (!shell.has_window(kPopup)) return {};
  const double scale = TRY(shell.window_state(kPopup)).scale_factor;
  // The width is held to 244..400 before scaling: 500 at scale 1.5 becomes 400 and then 600 px.
  const double w = physical_extent(std::min(std::max(logical_width, kMinResizeWidth), kOpenWidth) * scale);
  // The height's floor applies after scaling: 80 at scale 2 is 160 px and is raised to 200.
  const double h = std::max(physical_extent(height * scale), kMinResizeHeight);
  TRY(shell.set_size(kPopup, {w, h}));
  auto visible = shell.is_visible(kPopup);
  // A hidden popup is only sized; open_popup places it when it is next shown.
  if (!visible || !*visible) return {};
  auto anchor = tray_menu_anchor();
  if (!anchor) return {};
  // A new size can change the side on which the submenu fits, so the side is announced again.
  announce_submenu_side(shell, TRY(position_tray_menu(shell, anchor->x, anchor->y, w, h)));
  return {};
}

void navigate_to_chat(shell::Shell& shell) {
  state::show_main_window(shell);
  shell.emit(context::kTrayNavigateEvent, "/");
}

void open_settings_dialog(shell::Shell& shell) {
  state::show_main_window(shell);
  shell.emit(context::kTrayOpenSettingsDialogEvent, nullptr);
}

void hide_main_window(shell::Shell& shell) {
  if (shell.has_window(state::kMainWindow)) (void)shell.hide(state::kMainWindow);
}

namespace {

// The one quit of a run, whoever asked for it first (the tray, closing the last window, a signal, the loss of the
// display): later asks join it.
struct QuitProgress {
  std::atomic<bool> begun{false};
  std::promise<void> stopped;
  // Made from stopped, so it must be declared after it. It is shared because more than one caller
  // may wait.
  std::shared_future<void> stopped_future = stopped.get_future().share();
};

std::shared_ptr<QuitProgress> quit_progress(shell::Shell& shell) {
  shell.managed().manage(std::make_shared<QuitProgress>());  // the first one kept is everyone's
  return shell.managed().get<QuitProgress>();
}

}  // namespace

void quit_application(shell::Shell& shell) {
  auto progress = quit_progress(shell);
  // The exchange lets exactly one caller through, even when two ask at once. It also keeps
  // set_value to a single call, as a second one would throw.
  if (progress->begun.exchange(true)) return;
  log::info(kTrayMenuTarget, "quit requested");
  auto state = shell.managed().get<state::AppState>();
  if (!state) {
    // Nothing to stop here, but the promise must still be kept, or quit_application_and_wait would
    // block for ever.
    progress->stopped.set_value();
    shell.exit(0);
    return;
  }
  rt::Runtime& runtime = [&]() -> rt::Runtime& {
    if (auto managed = shell.managed().get<rt::Runtime>()) return *managed;
    return rt::Runtime::global();
  }();
  // The loop goes on meanwhile: the windows draw and answer until the children are stopped.
  runtime.spawn(
      [](shell::Shell& s, std::shared_ptr<state::AppState> st, std::shared_ptr<QuitProgress> p) -> rt::Task<void> {
        // The lambda captures nothing and takes all it needs as parameters: a coroutine keeps its
        // parameters across a suspension, while captures would go with the closure. The shell is
        // passed by reference and must outlive the task.
        co_await gateway::stop_all_children(s, std::move(st));
        log::info(kTrayMenuTarget, "children stopped before quitting");
        p->stopped.set_value();
        s.exit(0);
      }(shell, std::move(state), std::move(progress)));
}

void quit_application_and_wait(shell::Shell& shell) {
  quit_application(shell);
  // Also works when another caller began the quit, since the future belongs to the shared record.
  // It blocks the calling thread, which must not be one that the stopping task needs in order to
  // finish.
  quit_progress(shell)->stopped_future.wait();
}

void run_tray_menu_action(shell::Shell& shell, std::string_view action) {
  // Hidden first whatever the action, so an unknown one still closes the popup and does nothing
  // more.
  hide_tray_menu_window(shell);
  if (action == "open-settings") open_settings_dialog(shell);
  else if (action == "open-chat") navigate_to_chat(shell);
  else if (action == "show") state::show_main_window(shell);
  else if (action == "hide") hide_main_window(shell);
  else if (action == "quit") quit_application(shell);
}

}  // namespace tovik::desktop
