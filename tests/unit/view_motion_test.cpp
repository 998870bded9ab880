// The web views' smooth scrolling against stand-ins for the two settings objects: the engine's settings need a
// display, which unit tests have none of, so two GIO actions play them, their "enabled" property playing the
// toolkit's "gtk-enable-animations" and the views' "enable-smooth-scrolling". The program's own objects are bound
// at start-up (GtkShell::build), and the end-to-end tests run with that binding in place.
#include "shell/gtk/view_motion.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

namespace tovik::shell {
namespace {

TEST(ViewMotion, SmoothScrollingFollowsTheAnimationsSettingFromTheStartAndOnEveryChange) {
  struct Row {
    const char* name;
    bool animations_at_start;
    std::vector<bool> changes;  // the setting's values, one after the other, while the program runs
  };
  const Row rows[] = {
      {"animations off at start", false, {}},
      {"animations on at start", true, {}},
      {"turned off while running, then on again", true, {false, true}},
      {"turned on while running, then off again", false, {true, false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    GSimpleAction* animations = g_simple_action_new("animations", nullptr);
    g_simple_action_set_enabled(animations, r.animations_at_start);
    GSimpleAction* smooth = g_simple_action_new("smooth-scrolling", nullptr);
    // The views' own default is the opposite of the setting at start, so that following it shows.
    g_simple_action_set_enabled(smooth, !r.animations_at_start);
    auto smooth_on = [&] { return g_action_get_enabled(G_ACTION(smooth)) == TRUE; };

    follow_animations_setting(G_OBJECT(animations), "enabled", G_OBJECT(smooth), "enabled");
    EXPECT_EQ(smooth_on(), r.animations_at_start);
    for (bool on : r.changes) {
      g_simple_action_set_enabled(animations, on);
      EXPECT_EQ(smooth_on(), on);
    }
    // The views' settings gone, a change reaches nothing (a freed object touched fails the sanitized build).
    g_object_unref(smooth);
    g_simple_action_set_enabled(animations, !g_action_get_enabled(G_ACTION(animations)));
    g_object_unref(animations);
  }
}

}  // namespace
}  // namespace tovik::shell
