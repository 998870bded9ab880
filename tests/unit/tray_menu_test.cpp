// The tray icon's handlers and the "tray-menu" popup against the in-memory shell: placement, opening, resizing,
// hiding, the page's menu actions, quit, and the start-up steps that make the icon.
#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/window_events.h"
#include "context/app_config.h"
#include "core/runtime.h"
#include "desktop/app_icon.h"
#include "desktop/tray_icon.h"
#include "desktop/tray_language.h"
#include "desktop/tray_menu.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "state/windows.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using shell::HeadlessShell;
using shell::TrayIconEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One 1920 x 1080 desktop less 40 px at the bottom. The work area ends at y 1040, so the clicks at
// 1060 below land in the panel.
constexpr WorkArea kDesk{0, 0, 1920, 1040};

// Vertically the popup's bottom goes 10 px below the click, but at most to 12 px above the work
// area's bottom: at y 500 and height 360 the top is 500 + 10 - 360 = 150, and at y 1060 it is 1040
// - 12 - 360 = 668. If that top would lie above the work area, the popup opens down from the click
// and is pushed up only as far as needed, so height 1000 at y 100 starts at 1028 - 1000 = 28.
TEST(TrayMenuPlacement, Table) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // nullopt stands for a point on no monitor; the coordinates are then still rounded and held to
    // 32 bits, and a NaN becomes 0.
    std::optional<WorkArea> area;
    double x, y, w, h;
    TrayMenuPlacement expected;
  };
  // Horizontally the popup starts at the click if its whole width fits. With x 1600 and width 400
  // the right end would be 2000, past 1920, but the 244 px panel fits, so the left edge moves by
  // 400 - 244 = 156 to 1444. At x 1900 not even the panel fits, and the whole width goes to the
  // left: 1900 - 400 = 1500. In the 300 px work area the popup cannot fit at all and starts at the
  // left edge.
  const Case cases[] = {
      // Bottom-right tray: the popup turns left and is lifted 12 px above the work area's bottom.
      {"bottom right corner", kDesk, 1900, 1060, 400, 360, {1500, 668, SubmenuSide::left}},
      {"bottom middle", kDesk, 1000, 1060, 400, 360, {1000, 668, SubmenuSide::right}},
      {"after a resize to 244 by 300", kDesk, 1900, 1060, 244, 300, {1656, 728, SubmenuSide::left}},
      // Room for the panel but not the submenu: turned left by what the panel leaves over.
      {"submenu does not fit", kDesk, 1600, 1060, 400, 360, {1444, 668, SubmenuSide::left}},
      {"left edge", kDesk, 0, 1060, 400, 360, {0, 668, SubmenuSide::right}},
      // Top panel: the popup opens downwards from the click.
      {"top edge", kDesk, 1000, 20, 400, 360, {1000, 20, SubmenuSide::right}},
      {"middle of the screen", kDesk, 1000, 500, 400, 360, {1000, 150, SubmenuSide::right}},
      {"taller than the room below", kDesk, 1000, 100, 400, 1000, {1000, 28, SubmenuSide::right}},
      {"taller than the work area", kDesk, 1000, 100, 400, 1100, {1000, 0, SubmenuSide::right}},
      {"wider than the work area", WorkArea{0, 0, 300, 1040}, 100, 500, 400, 360, {0, 150, SubmenuSide::right}},
      // A second monitor at scale 2 (physical pixels throughout).
      {"second monitor", WorkArea{1920, 0, 3840, 2080}, 3800, 2100, 800, 720, {3800, 1348, SubmenuSide::right}},
      {"work area below a top panel", WorkArea{0, 40, 1920, 1040}, 500, 45, 400, 360, {500, 45, SubmenuSide::right}},
      // Off every monitor: left at the click, bottom 10 px below it, or from the click down near the top.
      {"no monitor", std::nullopt, 50, 500, 400, 360, {50, 150, SubmenuSide::right}},
      {"no monitor, near the top", std::nullopt, 50, 100, 400, 360, {50, 100, SubmenuSide::right}},
      {"no monitor, halves round away from zero", std::nullopt, 100.5, -0.5, 400, 10.5, {101, -1, SubmenuSide::right}},
      {"not a number", std::nullopt, nan, 500, 400, 360, {0, 150, SubmenuSide::right}},
      {"past the 32-bit range",
       std::nullopt,
       1e12,
       500,
       400,
       360,
       {std::numeric_limits<std::int32_t>::max(), 150, SubmenuSide::right}},
  };
  for (const auto& c : cases) {
    const auto got = place_tray_menu(c.area, c.x, c.y, c.w, c.h);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << got.left << "," << got.top << " "
                               << submenu_side_name(got.side);
  }
}

// The point is matched against the whole monitor, not its work area: y 10 lies above the right
// monitor's work area, which starts at 60, and still finds it. Left and top edges belong to a
// monitor, right and bottom edges do not, so x 1920 is on the right one and y 1080 is outside the
// left one.
TEST(TrayMenuPlacement, WorkAreaOfTheMonitorUnderThePoint) {
  std::vector<shell::MonitorInfo> monitors = {
      {"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1, true},
      {"right", {1920, 0}, {3840, 2160}, {1920, 60}, {3840, 2100}, 2, false},
  };
  auto right = work_area_at(monitors, 1920, 10);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->left, 1920);
  EXPECT_EQ(right->top, 60);
  EXPECT_EQ(right->height, 2100);
  EXPECT_EQ(work_area_at(monitors, 1919.5, 1079)->width, 1920);
  EXPECT_FALSE(work_area_at(monitors, 100, 1080));  // below the left monitor
  EXPECT_FALSE(work_area_at(monitors, -1, 0));
}

// The application's windows in the in-memory shell, on one 1920 x 1080 monitor with a 40 px bottom panel.
class TrayMenuTest : public ::testing::Test {
 protected:
  // Tests that run several rows call this again to get a fresh shell. The anchor and the current
  // language belong to the process and would survive the new shell, so both are reset here.
  void SetUp() override {
    auto ctx = context::build_application_context(nullptr);
    shell_ = std::make_unique<HeadlessShell>(ctx.config.app.windows);
    shell_->set_monitors({{"desk", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1, true}});
    shell_->set_dispatcher(app::invoke_handler);
    shell_->set_window_event_hook(app::on_window_event);
    hide_tray_menu_window(*shell_);  // the anchor is process-wide: start closed
    write_shared_language_file(TrayLanguage::en);
    shell_->set_size("tray-menu", {400, 360});
    // Has to come last: it leaves out the requests of the setup itself, and it replaces counts
    // taken from the shell before.
    clear();
  }

  // The shell's logs are not emptied; their lengths are remembered here, and requests() and
  // events() return what came after. A count taken from an earlier shell could lie past the end of
  // a new one's log.
  void clear() {
    cleared_requests_ = shell_->requests().size();
    cleared_events_ = shell_->events().size();
  }
  std::vector<std::string> requests() const {
    auto all = shell_->requests();
    return {all.begin() + static_cast<long>(cleared_requests_), all.end()};
  }
  // Each event becomes its name, a space and the payload as JSON, so a string keeps its quotes and
  // a null payload reads null.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    auto all = shell_->events();
    for (auto it = all.begin() + static_cast<long>(cleared_events_); it != all.end(); ++it)
      out.push_back(it->event + " " + it->payload.dump());
    return out;
  }

  // The defaults are the release of a button in the bottom right corner, under the work area,
  // where the popup has to turn left and go up.
  static TrayIconEvent click(TrayIconEvent::Button button, double x = 1900, double y = 1060,
                             TrayIconEvent::Kind kind = TrayIconEvent::Kind::Click,
                             TrayIconEvent::ButtonState state = TrayIconEvent::ButtonState::Up) {
    TrayIconEvent ev;
    ev.kind = kind;
    ev.button = button;
    ev.state = state;
    ev.position = {x, y};
    return ev;
  }

  Result<ordered_json> call(const std::string& command, ordered_json args = ordered_json::object()) {
    return tovik::testing::page_call(*shell_, command, std::move(args), "tray-menu");
  }

  std::unique_ptr<HeadlessShell> shell_;
  size_t cleared_requests_ = 0, cleared_events_ = 0;
};

// Pressing, double-clicking, moving over the icon and the middle button must all pass without a
// trace: no request and no anchor. A release of the left button brings back "main", and one of the
// right button opens the popup, which other tests cover.
TEST_F(TrayMenuTest, OnlyReleasesOfTheLeftAndRightButtonAct) {
  using B = TrayIconEvent::Button;
  using K = TrayIconEvent::Kind;
  using S = TrayIconEvent::ButtonState;
  for (const auto& ev : {click(B::Left, 1900, 1060, K::Click, S::Down), click(B::Right, 1900, 1060, K::Click, S::Down),
                         click(B::Middle), click(B::Left, 1900, 1060, K::DoubleClick),
                         click(B::Right, 1900, 1060, K::DoubleClick), click(B::Left, 1900, 1060, K::Enter),
                         click(B::Left, 1900, 1060, K::Move), click(B::Left, 1900, 1060, K::Leave)})
    open_tray_menu_popup(*shell_, ev);
  EXPECT_THAT(requests(), ElementsAre());
  EXPECT_FALSE(tray_menu_anchor());

  // Minimised and hidden at once, so both "show" and "unminimize" have something to undo. The
  // clear() keeps this setup out of the list below.
  shell_->set_window_toggle("main", shell::WindowToggle::Minimized, true);
  shell_->hide("main");
  clear();
  open_tray_menu_popup(*shell_, click(B::Left));
  EXPECT_THAT(requests(), ElementsAre("show main", "unminimize main", "focus main"));
  EXPECT_TRUE(shell_->window("main").visible);
}

TEST_F(TrayMenuTest, RightClickOpensThePopupNextToTheClick) {
  write_shared_language_file(TrayLanguage::fr);
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
  // Size comes before position because the place depends on it. The side and the state of "main"
  // are also sent before the popup is shown; showing it earlier would put it on the screen at its
  // old place. The language follows after the focus.
  EXPECT_THAT(requests(), ElementsAre("size tray-menu", "decorations tray-menu", "position tray-menu", "eval tray-menu",
                                      "eval tray-menu", "show tray-menu", "focus tray-menu", "eval tray-menu"));
  const auto w = shell_->window("tray-menu");
  EXPECT_EQ(w.size, (shell::Size{400, 360}));
  EXPECT_EQ(w.position, (shell::Position{1500, 668}));
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_FALSE(w.decorations);
  EXPECT_THAT(events(), ElementsAre("tray-menu-submenu-side \"left\""));
  // The popup cannot subscribe to events: it is told the side and whether "main" is on the screen by script too,
  // before the language.
  EXPECT_THAT(w.scripts, ElementsAre("window.dispatchEvent(new CustomEvent('tray-menu-submenu-side',{detail:'left'}));",
                                     "window.dispatchEvent(new CustomEvent('tray-main-window',{detail:'shown'}));",
                                     "window.dispatchEvent(new CustomEvent('tray-set-language',{detail:'fr'}));"));
  // The anchor is the click itself, not the popup's corner; a later resize places the popup from
  // it again.
  EXPECT_EQ(tray_menu_anchor(), (shell::Position{1900, 1060}));
}

// The page offers "Show Tovik" or "Hide Tovik" as the opening says "main" is, and the icon's tooltip stays off the
// open popup: taken away at the opening, given back however the popup is hidden.
TEST_F(TrayMenuTest, EachOpeningSaysWhetherMainIsOnScreenAndTheTooltipWaitsForThePopupToGo) {
  ASSERT_TRUE(create_main_tray(*shell_, app_icon_ico()));
  const std::string tooltip = "Tovik - AI Assistant";
  struct Case {
    const char* main;  // how "main" is at the opening
    const char* told;
  };
  for (const auto& c : {Case{"shown", "shown"}, Case{"minimised", "hidden"}, Case{"hidden", "hidden"}}) {
    SCOPED_TRACE(c.main);
    // Puts "main" back on the screen, as the row before may have hidden it; the next line likewise
    // sets or takes back the minimised state.
    shell_->show("main");
    shell_->set_window_toggle("main", shell::WindowToggle::Minimized, std::string_view(c.main) == "minimised");
    if (std::string_view(c.main) == "hidden") shell_->hide("main");
    clear();
    open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
    const auto scripts = shell_->window("tray-menu").scripts;
    ASSERT_GE(scripts.size(), 2u);
    // The language script is the last of an opening, so the one about "main" is the last but one.
    // The list also holds the scripts of earlier rows, so it is counted from the end.
    EXPECT_EQ(scripts[scripts.size() - 2],
              fmt::format("window.dispatchEvent(new CustomEvent('tray-main-window',{{detail:'{}'}}));", c.told));
    EXPECT_EQ(shell_->tray("main-tray")->spec.tooltip, "");
    // Before the popup is shown.
    const auto r = requests();
    EXPECT_LT(std::find(r.begin(), r.end(), "tooltip main-tray"), std::find(r.begin(), r.end(), "show tray-menu"));
  }

  // Hidden by the page, by an action, and by the loss of the focus: the tooltip is back each time.
  const std::vector<std::function<void()>> hides = {
      [&] { ASSERT_TRUE(call("hide_tray_menu")); },
      [&] {
        ASSERT_TRUE(call("tray_menu_action", {{"action", "show"}}));
      },
      [&] { shell_->fire("tray-menu", shell::WindowEvent::focus(false)); },
  };
  // The popup is opened anew for each way, since the last one closed it. An ASSERT inside one of
  // the lambdas ends only that lambda, and the checks here still run.
  for (std::size_t i = 0; i < hides.size(); ++i) {
    SCOPED_TRACE(i);
    open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
    ASSERT_EQ(shell_->tray("main-tray")->spec.tooltip, "");
    hides[i]();
    EXPECT_FALSE(shell_->window("tray-menu").visible);
    EXPECT_EQ(shell_->tray("main-tray")->spec.tooltip, tooltip);
  }
}

TEST_F(TrayMenuTest, OpeningKeepsTheHeightResetsTheWidthAndFollowsTheScale) {
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
  ASSERT_TRUE(call("tray_menu_resize", {{"height", 150}, {"width", 300}}));
  // The asked height of 150 is raised to 200, the least a resize gives.
  EXPECT_EQ(shell_->window("tray-menu").size, (shell::Size{300, 200}));
  // Shown again by another click: the width goes back to 400, the height stays.
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right, 1000, 1060));
  EXPECT_EQ(shell_->window("tray-menu").size, (shell::Size{400, 240}));  // never below 240 when opened
  // 1040 - 12 - 240 = 788, worked out with the height after it was raised from 200.
  EXPECT_EQ(shell_->window("tray-menu").position, (shell::Position{1000, 788}));

  shell_->set_scale_factor(1.5);
  shell_->set_size("tray-menu", {400, 500});
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right, 1000, 1060));
  // The width is 400 times the scale of 1.5; the height is taken as it stands, already in physical
  // pixels.
  EXPECT_EQ(shell_->window("tray-menu").size, (shell::Size{600, 500}));

  // A scale factor that cannot be read counts as 1, and the height is then 360.
  shell_->fail_state_queries("tray-menu", true);
  // Reading the state fails now, but requests still go through, so the opening runs on to its end
  // with the fallback values.
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right, 1000, 1060));
  EXPECT_EQ(shell_->window("tray-menu").size, (shell::Size{400, 360}));
}

TEST_F(TrayMenuTest, OpeningWithoutThePopupWindowOrWithFailingRequests) {
  HeadlessShell bare;
  bare.add_window("main", true);
  // Without the popup window the opening stops before it records an anchor; SetUp closed any
  // earlier one, so a set anchor would come from this call.
  open_tray_menu_popup(bare, click(TrayIconEvent::Button::Right));
  EXPECT_THAT(bare.requests(), ElementsAre());
  EXPECT_FALSE(tray_menu_anchor());

  // A failing resize ends the opening there; the anchor stays open.
  shell_->fail_requests("tray-menu", true);
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
  EXPECT_THAT(requests(), ElementsAre("size tray-menu"));
  EXPECT_THAT(events(), ElementsAre());
  // The anchor is recorded before the first request, which is why it is set even though the popup
  // is never placed or shown.
  EXPECT_TRUE(tray_menu_anchor());
}

TEST_F(TrayMenuTest, ResizeSizesAndPlacesAgainOnlyWhileShownAtAnOpenAnchor) {
  struct Case {
    ordered_json args;
    double scale;
    shell::Size size;
  };
  // The width is held between 244 and 400 before scaling and is 244 when absent or null. The
  // height is scaled and rounded up, and then raised to at least 200 physical pixels: 150.2 at
  // scale 2 is 300.4 and gives 301, while 150 at scale 1 gives 200.
  for (const auto& c :
       {Case{{{"height", 150}, {"width", 100}}, 1, {244, 200}}, Case{{{"height", 300}, {"width", 1000}}, 1, {400, 300}},
        Case{{{"height", 300}}, 1, {244, 300}}, Case{{{"height", 300}, {"width", nullptr}}, 1, {244, 300}},
        Case{{{"height", 150.2}, {"width", 300}}, 2, {600, 301}}, Case{{{"height", -5}}, 1, {244, 200}}}) {
    shell_->set_scale_factor(c.scale);
    auto r = call("tray_menu_resize", c.args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(shell_->window("tray-menu").size, c.size) << c.args.dump();
  }
  // Hidden: sized only, no event.
  EXPECT_THAT(events(), ElementsAre());
  shell_->set_scale_factor(1);

  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
  clear();
  const auto scripts_before = shell_->window("tray-menu").scripts.size();
  ASSERT_TRUE(call("tray_menu_resize", {{"height", 300}}));
  EXPECT_THAT(requests(), ElementsAre("size tray-menu", "position tray-menu", "eval tray-menu"));
  // Without a width the popup is 244 wide: 1900 - 244 = 1656 and 1040 - 12 - 300 = 728.
  EXPECT_EQ(shell_->window("tray-menu").position, (shell::Position{1656, 728}));
  EXPECT_THAT(events(), ElementsAre("tray-menu-submenu-side \"left\""));
  const auto scripts = shell_->window("tray-menu").scripts;
  ASSERT_EQ(scripts.size(), scripts_before + 1);
  EXPECT_EQ(scripts.back(), "window.dispatchEvent(new CustomEvent('tray-menu-submenu-side',{detail:'left'}));");

  // Hidden by focus loss: the anchor stays, but the popup is not shown, so nothing is placed.
  shell_->fire("tray-menu", shell::WindowEvent::focus(false));
  clear();
  ASSERT_TRUE(call("tray_menu_resize", {{"height", 320}}));
  EXPECT_THAT(requests(), ElementsAre("size tray-menu"));
  // Shown again by a right click elsewhere: the new point counts.
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right, 1000, 1060));
  clear();
  ASSERT_TRUE(call("tray_menu_resize", {{"height", 300}}));
  // From 1000 the 244 px fit to the right, so the popup stays at the click and the side changes;
  // the old point at 1900 no longer counts.
  EXPECT_EQ(shell_->window("tray-menu").position, (shell::Position{1000, 728}));
  EXPECT_THAT(events(), ElementsAre("tray-menu-submenu-side \"right\""));
  EXPECT_EQ(shell_->window("tray-menu").scripts.back(),
            "window.dispatchEvent(new CustomEvent('tray-menu-submenu-side',{detail:'right'}));");

  // Shown, but the anchor closed by hide_tray_menu: sized only.
  ASSERT_TRUE(call("hide_tray_menu"));
  shell_->show("tray-menu");
  clear();
  ASSERT_TRUE(call("tray_menu_resize", {{"height", 300}}));
  EXPECT_THAT(requests(), ElementsAre("size tray-menu"));
  EXPECT_THAT(events(), ElementsAre());
}

TEST_F(TrayMenuTest, ResizeErrors) {
  struct Case {
    const char* name;
    ordered_json args;
    std::function<void(HeadlessShell&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no height", {{"width", 300}}, nullptr, "command tray_menu_resize missing required key height"},
      {"height not a number", {{"height", "300"}}, nullptr, "invalid args `height` for command `tray_menu_resize`"},
      {"width not a number",
       {{"height", 300}, {"width", true}},
       nullptr,
       "invalid args `width` for command `tray_menu_resize`"},
      {"no scale factor",
       {{"height", 300}},
       [](HeadlessShell& s) { s.fail_state_queries("tray-menu", true); },
       "state query failed for window tray-menu"},
      {"size refused",
       {{"height", 300}},
       [](HeadlessShell& s) { s.fail_requests("tray-menu", true); },
       "size failed for window tray-menu"},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.arrange) c.arrange(*shell_);
    auto r = call("tray_menu_resize", c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
  }
  // Without the popup window there is nothing to do.
  HeadlessShell bare;
  bare.set_dispatcher(app::invoke_handler);
  shell::Invocation inv;
  inv.command = "tray_menu_resize";
  inv.args = {{"height", 300}};
  std::optional<Result<ordered_json>> answer;
  bare.invoke(std::move(inv), [&](Result<ordered_json> r) { answer = std::move(r); });
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, nullptr);
}

TEST_F(TrayMenuTest, HidingClosesTheAnchorAndRestoresTheOpeningWidth) {
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
  ASSERT_TRUE(call("tray_menu_resize", {{"height", 300}}));
  clear();
  auto r = call("hide_tray_menu");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  // The resize left the popup 244 wide, so hiding sends a size request ahead of the hide to set
  // the width back to 400; the height of 300 stays.
  EXPECT_THAT(requests(), ElementsAre("size tray-menu", "hide tray-menu"));
  EXPECT_EQ(shell_->window("tray-menu").size, (shell::Size{400, 300}));
  EXPECT_FALSE(shell_->window("tray-menu").visible);
  EXPECT_FALSE(tray_menu_anchor());

  // At the opening width already: only hidden. At scale 1.25: 500 physical px.
  clear();
  ASSERT_TRUE(call("hide_tray_menu"));
  EXPECT_THAT(requests(), ElementsAre("hide tray-menu"));
  shell_->set_scale_factor(1.25);
  ASSERT_TRUE(call("hide_tray_menu"));
  // 400 times 1.25 is 500; the height is not scaled.
  EXPECT_EQ(shell_->window("tray-menu").size, (shell::Size{500, 300}));
}

TEST_F(TrayMenuTest, MenuActionsHideThePopupFirst) {
  struct Case {
    std::string action;
    std::vector<std::string> requests;  // after the popup's own "hide tray-menu"
    std::vector<std::string> events;
  };
  const std::vector<std::string> shown = {"show main", "unminimize main", "focus main"};
  // Names are matched exactly: another letter case, an underscore or an unknown word still closes
  // the popup and succeeds, but does nothing more.
  const Case cases[] = {
      {"open-settings", shown, {"tray:open-settings-dialog null"}},
      {"open-chat", shown, {"tray:navigate \"/\""}},
      {"show", shown, {}},
      {"hide", {"hide main"}, {}},
      {"", {}, {}},
      {"Open-Chat", {}, {}},
      {"open_chat", {}, {}},
      {"exit", {}, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
    // Makes the popup narrower than at its opening, which is why each row expects a size request
    // before the hide.
    ASSERT_TRUE(call("tray_menu_resize", {{"height", 300}}));
    clear();
    auto r = call("tray_menu_action", {{"action", c.action}});
    ASSERT_TRUE(r) << c.action;
    EXPECT_EQ(*r, nullptr);
    auto expected = std::vector<std::string>{"size tray-menu", "hide tray-menu"};
    expected.insert(expected.end(), c.requests.begin(), c.requests.end());
    EXPECT_EQ(requests(), expected) << c.action;
    EXPECT_EQ(events(), c.events) << c.action;
    EXPECT_FALSE(tray_menu_anchor()) << c.action;
    EXPECT_FALSE(shell_->exit_code()) << c.action;
  }
}

// The argument is decoded before the popup is hidden, so a bad call has no side effect and the
// popup stays open at its anchor.
TEST_F(TrayMenuTest, AMalformedActionLeavesThePopupAlone) {
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
  clear();
  auto missing = call("tray_menu_action", ordered_json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "command tray_menu_action missing required key action");
  auto wrong = call("tray_menu_action", {{"action", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().text(), HasSubstr("invalid args `action` for command `tray_menu_action`: "));
  EXPECT_THAT(requests(), ElementsAre());
  EXPECT_TRUE(shell_->window("tray-menu").visible);
  EXPECT_TRUE(tray_menu_anchor());
}

// The ids of the icon's menu lead to the same steps as the page's actions, but without hiding the
// popup first. They need the "tray-" prefix: a bare "show" does nothing.
TEST_F(TrayMenuTest, NativeMenuIdsActOnTheMainWindow) {
  ASSERT_TRUE(create_main_tray(*shell_, app_icon_ico()));
  open_tray_menu_popup(*shell_, click(TrayIconEvent::Button::Right));
  clear();
  struct Case {
    const char* id;
    std::vector<std::string> requests;
    std::vector<std::string> events;
  };
  const std::vector<std::string> shown = {"show main", "unminimize main", "focus main"};
  for (const auto& c : {Case{"tray-show", shown, {}}, Case{"tray-hide", {"hide main"}, {}},
                        Case{"tray-open-chat", shown, {"tray:navigate \"/\""}},
                        Case{"tray-open-settings", shown, {"tray:open-settings-dialog null"}},
                        Case{"tray-unknown", {}, {}}, Case{"show", {}, {}}}) {
    clear();
    ASSERT_TRUE(shell_->fire_tray_menu("main-tray", c.id));
    EXPECT_EQ(requests(), c.requests) << c.id;
    EXPECT_EQ(events(), c.events) << c.id;
  }
  // The popup is left as it is.
  EXPECT_TRUE(shell_->window("tray-menu").visible);
  EXPECT_TRUE(tray_menu_anchor());
}

// Quit stops the children (their three status events) before it asks for exit code 0.
TEST_F(TrayMenuTest, QuitStopsTheChildrenThenExitsWithZero) {
  tovik::testing::TempDir dir;
  auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
  // The quit finds both the runtime and the application state among the managed objects; the
  // second half of the test leaves them out.
  shell_->managed().manage(runtime);
  shell_->managed().manage(std::make_shared<state::AppState>(dir.path(), dir.path() / "core", dir.path() / "sales",
                                                             dir.path() / "db", "key-0123456789", std::nullopt));
  // The call may return before the children are stopped, so the exit code is waited for below.
  auto r = call("tray_menu_action", {{"action", "quit"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  // The stop runs on the runtime; the exit is asked for once it is over.
  ASSERT_TRUE(tovik::testing::eventually([&] { return shell_->exit_code().has_value(); }));
  EXPECT_EQ(shell_->exit_code(), 0);
  std::vector<std::string> names;
  for (const auto& e : shell_->events()) names.push_back(e.event);
  EXPECT_THAT(names, ElementsAre("acp:status", "gateway:status", "sales-agent:status"));

  // Through the icon's menu id, and before the state exists (nothing to stop).
  SetUp();
  ASSERT_TRUE(create_main_tray(*shell_, app_icon_ico()));
  shell_->fire_tray_menu("main-tray", "tray-quit");
  EXPECT_EQ(shell_->exit_code(), 0);
  EXPECT_THAT(events(), ElementsAre());
}

TEST_F(TrayMenuTest, ClosingMainQuitsOnlyWhenTheDesktopShowsNoTrayIcon) {
  ASSERT_TRUE(create_main_tray(*shell_, app_icon_ico()));
  // In both halves the close event is prevented; what differs is what follows. With an icon on
  // show "main" is hidden and the program runs on, without one the program exits with 0.
  EXPECT_TRUE(shell_->fire("main", shell::WindowEvent::close_requested()).prevented());
  EXPECT_FALSE(shell_->window("main").visible);
  EXPECT_FALSE(shell_->exit_code());

  SetUp();
  // Has to be set before the icon is made. With false the creation still succeeds, but the icon
  // counts as not shown.
  shell_->set_tray_outcome(false);
  ASSERT_TRUE(create_main_tray(*shell_, app_icon_ico()));
  EXPECT_TRUE(shell_->fire("main", shell::WindowEvent::close_requested()).prevented());
  EXPECT_EQ(shell_->exit_code(), 0);
}

TEST_F(TrayMenuTest, TheTrayIconTakesTheEntryForTheSmallIconSizeAndTheTooltipInTheCurrentLanguage) {
  struct Case {
    std::uint32_t small_icon;
    TrayLanguage language;
    std::uint32_t side;
    const char* tooltip;
  };
  // The icon takes the smallest entry not below the wanted size, so 20 gives 24. Below the range
  // the smallest entry, 16, is used, and above it the largest, 128.
  for (const auto& c :
       {Case{16, TrayLanguage::en, 16, "Tovik - AI Assistant"}, Case{8, TrayLanguage::fr, 16, "Tovik - Assistant IA"},
        Case{20, TrayLanguage::zh, 24, "Tovik - AI 助手"},
        Case{200, TrayLanguage::ar, 128, "Tovik - مساعد ذكاء اصطناعي"}}) {
    SetUp();
    // Size and language are read when the icon is made, so both have to be set first.
    shell_->set_small_icon_size(c.small_icon);
    write_shared_language_file(c.language);
    ASSERT_TRUE(create_main_tray(*shell_, app_icon_ico()));
    auto tray = shell_->tray("main-tray");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->spec.icon.width, c.side);
    EXPECT_EQ(tray->spec.icon.rgba.size(), std::size_t{c.side} * c.side * 4);
    EXPECT_EQ(tray->spec.tooltip, c.tooltip);
  }
  // The icon's handlers are the popup's.
  ASSERT_TRUE(shell_->fire_tray("main-tray", click(TrayIconEvent::Button::Right)));
  EXPECT_TRUE(shell_->window("tray-menu").visible);
}

TEST_F(TrayMenuTest, TrayIconFailures) {
  // These six bytes get past the header check and fail for want of entries; the three bytes
  // further down are too few for a header.
  const std::vector<std::uint8_t> no_entries = {0, 0, 1, 0, 0, 0};
  auto empty = create_main_tray(*shell_, no_entries);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "failed to load tray icon from icon.ico: ICO has no entries");
  auto junk = create_main_tray(*shell_, std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().text(), HasSubstr("failed to load tray icon from icon.ico: truncated ICO header"));
  // The shell's own error is passed on as it is, without the prefix about icon.ico.
  shell_->set_tray_outcome(std::unexpected(Error("no notification area")));
  auto refused = create_main_tray(*shell_, app_icon_ico());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no notification area");
}

TEST_F(TrayMenuTest, FramesAndNativeIcons) {
  HeadlessShell two;
  two.add_window("main", true);
  two.add_window("tray-menu");
  apply_window_frames(two);
  EXPECT_THAT(two.requests(), ElementsAre("decorations main", "decorations tray-menu"));
  EXPECT_FALSE(two.window("main").decorations);

  tovik::testing::TempDir dir;
  apply_native_window_icon(*shell_, app_icon_ico(), dir.path());
  const auto file = native_icon_file(dir.path());
  // The length is given explicitly, so zero bytes do not cut the text short and the whole icon
  // file is compared.
  EXPECT_EQ(tovik::testing::slurp(file),
            std::string(reinterpret_cast<const char*>(app_icon_ico().data()), app_icon_ico().size()));
  for (const char* label : {"main", "tray-menu", "pet-overlay"}) {
    const auto icons = shell_->window(label).icons;
    ASSERT_EQ(icons.size(), 6u) << label;
    EXPECT_EQ(icons.front().width, 16u);
    EXPECT_EQ(icons.back().width, 128u);
  }
}

}  // namespace
}  // namespace tovik::desktop
