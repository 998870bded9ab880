#include "shell/window_fit.h"

#include <gtest/gtest.h>

namespace tovik::shell {
namespace {

// A 1280x760 screen with a 32-pixel panel at the bottom, and a second monitor to its right.
constexpr WindowBox kWorkArea{0, 0, 1280, 728};
constexpr WindowBox kRightMonitor{1280, 0, 960, 540};

TEST(WindowFit, FitInsideShrinksWhatIsLargerAndMovesTheLeastDistance) {
  struct Case {
    const char* what;
    WindowBox window, area, fitted;
  };
  const Case cases[] = {
      {"inside already", {100, 50, 800, 600}, kWorkArea, {100, 50, 800, 600}},
      {"exactly the area", {0, 0, 1280, 728}, kWorkArea, {0, 0, 1280, 728}},
      {"taller than the area: over the panel", {0, 0, 1280, 760}, kWorkArea, {0, 0, 1280, 728}},
      {"centred on the whole screen, taller", {0, -16, 1280, 760}, kWorkArea, {0, 0, 1280, 728}},
      {"running past the right and bottom edges", {900, 500, 400, 360}, kWorkArea, {880, 368, 400, 360}},
      {"above and left of the area", {-50, -20, 400, 300}, kWorkArea, {0, 0, 400, 300}},
      {"twice the scale: wider and taller than a monitor", {-320, -110, 1280, 760}, {0, 0, 960, 540}, {0, 0, 960, 540}},
      {"on a monitor that does not start at 0", {2000, 300, 400, 360}, kRightMonitor, {1840, 180, 400, 360}},
      {"an empty area keeps a one-pixel window", {10, 10, 50, 50}, {0, 0, 0, 0}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowBox got = fit_inside(c.window, c.area);
    EXPECT_EQ(got, c.fitted) << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

TEST(WindowFit, AfterAMoveOnlyAWindowTooLargeForTheNewMonitorIsTouched) {
  // The user dragged it half onto the right monitor: it fits there, so it stays where it was dropped.
  const WindowBox half_over{1000, 100, 800, 400};
  EXPECT_EQ(fit_after_move(half_over, kRightMonitor), half_over);
  // Wider than the right monitor: shrunk to it and moved inside.
  EXPECT_EQ(fit_after_move({1100, 100, 1280, 500}, kRightMonitor), (WindowBox{1280, 40, 960, 500}));
  // Taller only.
  EXPECT_EQ(fit_after_move({1300, 0, 600, 700}, kRightMonitor), (WindowBox{1300, 0, 600, 540}));
}

}  // namespace
}  // namespace tovik::shell
