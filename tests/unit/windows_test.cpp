/*
 * Drives the application's window event hook and show_main_window against a headless shell that
 * records each request as text. Most tests build the shell through configured_shell, fire an event
 * or call the function, and then read the recorded requests, the visibility or the prevented flag.
 */
#include <gtest/gtest.h>

#include "app/window_events.h"
#include "context/app_config.h"
#include "shell/headless/headless_shell.h"
#include "state/windows.h"

namespace tovik::state {
namespace {

using shell::HeadlessShell;
using shell::WindowEvent;

std::unique_ptr<HeadlessShell> configured_shell() {
  auto ctx = context::build_application_context(nullptr);
  auto s = std::make_unique<HeadlessShell>(ctx.config.app.windows);
  s->set_window_event_hook(app::on_window_event);
  return s;
}

TEST(WindowEvents, ClosingMainHidesItAndKeepsRunning) {
  auto ps = configured_shell();
  auto& s = *ps;
  auto req = s.fire("main", WindowEvent::close_requested());
  EXPECT_TRUE(req.prevented());
  EXPECT_FALSE(s.window("main").visible);
  EXPECT_FALSE(s.exit_code().has_value());
}

TEST(WindowEvents, OnlyTheExactEventsAct) {
  struct Row {
    const char* label;
    WindowEvent event;
    bool prevented;
    std::vector<std::string> requests;
  };
  // Labels match by exact case, so closing "MAIN" is not prevented as closing "main" is. The tray
  // menu hides on losing focus, not on gaining it.
  const Row rows[] = {
      {"tray-menu", WindowEvent::focus(false), false, {"hide tray-menu"}},
      {"tray-menu", WindowEvent::focus(true), false, {}},
      {"tray-menu", WindowEvent::close_requested(), false, {}},
      {"main", WindowEvent::focus(false), false, {}},
      {"pet-overlay", WindowEvent::focus(false), false, {}},
      {"pet-overlay", WindowEvent::close_requested(), false, {}},
      {"MAIN", WindowEvent::close_requested(), false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto ps = configured_shell();
    auto& s = *ps;
    (void)s.show("tray-menu");
    // Showing the tray menu is setup, so the request count is taken after it and only what the
    // event adds is compared.
    auto before = s.requests().size();
    auto req = s.fire(r.label, r.event);
    EXPECT_EQ(req.prevented(), r.prevented);
    auto all = s.requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), r.requests);
  }
}

TEST(WindowEvents, FailedHideIsDropped) {
  auto ps = configured_shell();
  auto& s = *ps;
  // Even when the hide request fails, the close must stay prevented, or the main window would be
  // closed instead of kept.
  s.fail_requests("main", true);
  auto req = s.fire("main", WindowEvent::close_requested());
  EXPECT_TRUE(req.prevented());
}

TEST(ShowMainWindow, ShowsUnminimisesAndFocusesInOrder) {
  auto ps = configured_shell();
  auto& s = *ps;
  (void)s.hide("main");
  show_main_window(s);
  auto r = s.requests();
  // The earlier hide is in the record too, so only the last three requests are compared.
  EXPECT_EQ(std::vector<std::string>(r.end() - 3, r.end()),
            (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  EXPECT_TRUE(s.window("main").visible);
}

TEST(ShowMainWindow, EachRequestIsSentEvenWhenOneFails) {
  auto ps = configured_shell();
  auto& s = *ps;
  s.fail_requests("main", true);
  show_main_window(s);
  // Failing requests are recorded as well, which shows that a failed show does not stop the two
  // that follow.
  EXPECT_EQ(s.requests(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

TEST(ShowMainWindow, WithoutMainNothingHappens) {
  HeadlessShell s;
  s.add_window("tray-menu");
  show_main_window(s);
  EXPECT_TRUE(s.requests().empty());
}

}  // namespace
}  // namespace tovik::state
