// The shell's check of every page call and the page-facing commands behind it, through the in-memory shell with
// the built-in permission table and the real plugin commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/window_events.h"
#include "context/app_config.h"
#include "desktop/tray_icon.h"
#include "shell/bridge_script.h"
#include "shell/headless/headless_shell.h"
#include "shell/origin.h"
#include "shell/plugins.h"
#include "state/windows.h"

namespace tovik::shell {
namespace {

using Json = nlohmann::ordered_json;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // Must be a writable array, because mkdtemp puts the unique suffix over the six X's in place.
    char tmpl[] = "/tmp/tovik-access-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

constexpr const char* kRan = "ran";  // what the application's stand-in dispatcher answers

// A shell with the configured windows, wired to the plugin commands over a recording opener and
// scripted dialogs. The dispatcher captures this, so a Page has to stay where it was built. The
// folder is declared first and so is removed last, after the shell and the plugins are gone.
struct Page {
  TempDir dir;
  HeadlessShell shell{context::build_application_context(nullptr).config.app.windows};
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  // One "window command" entry for each call that reached the application's dispatcher, in order.
  // Refused calls and plugin commands leave no entry, so tests can tell a refusal from a call that
  // ran and failed.
  std::vector<std::string> dispatched;

  // Passing false leaves out the opener, dialog, store and deep-link commands; the shell's own
  // window and event modules still answer.
  explicit Page(bool with_plugins = true) {
    if (with_plugins) {
      auto plugins = std::make_shared<Plugins>();
      plugins->opener = opener;
      plugins->dialogs = dialogs;
      // The folder is asked for through a callback that can fail. The lambda holds its own copy of
      // the path, so the registry does not refer back to the Page.
      plugins->stores =
          std::make_shared<StoreRegistry>([folder = dir.path]() -> Result<std::filesystem::path> { return folder; });
      plugins->deep_links = std::make_shared<DeepLinks>(std::vector<std::string>{"tovik"});
      register_plugin_commands(shell.plugins(), plugins);
    }
    shell.set_window_event_hook(app::on_window_event);
    shell.set_dispatcher([this](Shell&, Invocation inv, Responder r) {
      dispatched.push_back(inv.window + " " + inv.command);
      r.resolve(kRan);
    });
  }

  // Sends one call through the shell's full check and hands back its answer. The empty default
  // origin passes as the application's own page, which the tests below rely on when they give
  // none.
  Result<Json> call(std::string window, std::string command, Json args = Json::object(), std::string origin = "",
                    bool top_frame = true) {
    std::optional<Result<Json>> answer;
    Invocation inv;
    inv.window = std::move(window);
    inv.origin = std::move(origin);
    inv.top_frame = top_frame;
    inv.command = std::move(command);
    inv.args = std::move(args);
    // The callback writes to a local variable, so the reply has to arrive before invoke returns. A
    // command that has not answered by then is reported as "no answer" and does not hang the test.
    shell.invoke(std::move(inv), [&](Result<Json> r) { answer = std::move(r); });
    if (!answer) return fail("no answer");
    return std::move(*answer);
  }
};

// "" = the call ran; anything else is the exact refusal.
std::string outcome(const Result<Json>& r) { return r ? "" : r.error().text(); }

// The one refusal text for an ungranted command, an unknown module, a foreign origin and a framed
// call alike, so an expectation built with it does not say which rule refused.
std::string acl(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

// Runs the rows in order against one shell, so the checks after the loop see the combined effect
// of the calls that got through.
TEST(PageAccess, EachWindowMayCallExactlyWhatItIsGranted) {
  Page page;
  // Scripted ahead for main's dialog save row, the one save call that passes the check.
  page.dialogs->answer_save(std::string("/tmp/out.txt"));
  const std::string own = app_origin();
  struct Row {
    const char* window;
    std::string origin;
    const char* command;
    Json args;
    std::string expected;
  };
  // Nothing has stored this key, and the granted get is still expected to succeed: a missing key
  // is an answer, not an error.
  const Json store_get = {{"path", "ui.json"}, {"key", "k"}};
  // Two kinds of failure are kept apart here. A refused call gets the ACL text with the full
  // command name, while a granted command without a handler gets "Command version not found", with
  // the bare name after the bar.
  const std::vector<Row> rows = {
      // "tray-menu": no shell or plugin command, not even the event module; its application commands run.
      {"tray-menu", own, "plugin:event|listen", {{"event", "e"}, {"handler", 1}}, acl("plugin:event|listen")},
      {"tray-menu", own, "plugin:window|hide", {}, acl("plugin:window|hide")},
      {"tray-menu", own, "plugin:store|get", store_get, acl("plugin:store|get")},
      {"tray-menu", own, "app_platform", {}, ""},
      // "pet-overlay": its window commands and the store; nothing of main's.
      {"pet-overlay", own, "plugin:window|set_position", {{"x", 10}, {"y", 20}}, ""},
      {"pet-overlay", own, "plugin:window|set_size", {{"width", 200}, {"height", 100}}, ""},
      {"pet-overlay", own, "plugin:window|set_ignore_cursor_events", {{"value", true}}, ""},
      {"pet-overlay", own, "plugin:window|hide", {}, ""},
      {"pet-overlay", own, "plugin:store|get", store_get, ""},
      {"pet-overlay", own, "plugin:dialog|open", {}, acl("plugin:dialog|open")},
      {"pet-overlay", own, "plugin:opener|open_url", {{"url", "https://a.b"}}, acl("plugin:opener|open_url")},
      {"pet-overlay", own, "plugin:process|restart", {}, acl("plugin:process|restart")},
      {"pet-overlay", own, "plugin:window|maximize", {}, acl("plugin:window|maximize")},
      // "main": its own set; not pet-overlay's window commands.
      {"main", own, "plugin:window|maximize", {}, ""},
      {"main", own, "plugin:dialog|save", {}, ""},
      {"main", own, "plugin:deep-link|get_current", {}, ""},
      // The updater has no page commands: the page updates through the application's own commands.
      {"main", own, "plugin:updater|check", {}, acl("plugin:updater|check")},
      {"main", own, "plugin:updater|download_and_install", {}, acl("plugin:updater|download_and_install")},
      {"main", own, "plugin:window|hide", {}, acl("plugin:window|hide")},
      {"main", own, "plugin:window|show", {}, acl("plugin:window|show")},
      {"main", own, "plugin:window|set_size", {{"width", 1}, {"height", 1}}, acl("plugin:window|set_size")},
      {"main", own, "plugin:window|set_focus", {}, acl("plugin:window|set_focus")},
      // In no granted set: refused to every window.
      {"main", own, "plugin:window|set_title", {{"value", "x"}}, acl("plugin:window|set_title")},
      {"pet-overlay", own, "plugin:window|set_title", {{"value", "x"}}, acl("plugin:window|set_title")},
      {"tray-menu", own, "plugin:window|set_title", {{"value", "x"}}, acl("plugin:window|set_title")},
      {"main", own, "plugin:nosuch|thing", {}, acl("plugin:nosuch|thing")},
      {"main", own, "plugin:store|get|more", store_get, acl("plugin:store|get|more")},
      // Granted, but nothing here handles it.
      {"main", own, "plugin:app|version", {}, "Command version not found"},
      {"pet-overlay", own, "plugin:path|join", {}, "Command join not found"},
      // Pages that are not the application's own: nothing runs, its own commands included.
      {"main", "http://127.0.0.1:8000", "app_platform", {}, acl("app_platform")},
      {"main", "https://evil.example", "plugin:store|get", store_get, acl("plugin:store|get")},
      {"main", "asset://localhost", "app_platform", {}, acl("app_platform")},
      {"main", "tovik-app://app.localhost:8080", "app_platform", {}, acl("app_platform")},
      {"main", "http://app.localhost", "app_platform", {}, acl("app_platform")},
      {"tray-menu", "null", "app_platform", {}, acl("app_platform")},
      // A window made later under a new label: the application's commands only.
      {"settings", own, "app_platform", {}, ""},
      {"settings", own, "plugin:event|listen", {{"event", "e"}, {"handler", 1}}, acl("plugin:event|listen")},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(outcome(page.call(r.window, r.command, r.args, r.origin)), r.expected)
        << r.window << " " << r.origin << " " << r.command;
  }
  // Seven rows call app_platform, but the five with a foreign origin must stop before the
  // dispatcher. Only the two from the application's own pages are left.
  EXPECT_EQ(page.dispatched, (std::vector<std::string>{"tray-menu app_platform", "settings app_platform"}));
  // The rows compare answers only; these checks show that the granted window commands also changed
  // the window's state.
  EXPECT_EQ(page.shell.window("pet-overlay").position, (Position{10, 20}));
  EXPECT_EQ(page.shell.window("pet-overlay").size, (Size{200, 100}));
  EXPECT_TRUE(page.shell.window("pet-overlay").ignore_cursor_events);
  EXPECT_TRUE(page.shell.window("main").maximized);
  EXPECT_TRUE(page.shell.window("main").visible);  // main's hide was refused
}

// Window, origin and commands are ones that main may otherwise use, so top_frame alone decides. No
// arguments are given either, and the answer is still the refusal: the access check comes before
// the arguments are read.
TEST(PageAccess, FramesInsideAPageAreRefusedWhateverTheyCall) {
  Page page;
  for (const char* command : {"app_platform", "plugin:store|get", "plugin:event|listen"}) {
    EXPECT_EQ(outcome(page.call("main", command, {}, app_origin(), /*top_frame=*/false)), acl(command));
  }
  EXPECT_TRUE(page.dispatched.empty());
}

TEST(PageAccess, AModuleThatIsNotThereIsNamed) {
  Page page(/*with_plugins=*/false);
  // The grant for main lets this call pass the table, so it fails one step later, at the lookup of
  // the module. With the module present but the command missing, the text would name the command
  // instead.
  EXPECT_EQ(outcome(page.call("main", "plugin:opener|open_url", {{"url", "https://a.b"}})), "plugin opener not found");
  EXPECT_EQ(outcome(page.call("main", "plugin:window|is_visible")), "");  // the shell's own modules are always there
}

TEST(PageAccess, GrantsTravelWithTheCall) {
  Page page;
  std::vector<context::CommandGrant> seen;
  // Puts a handler of the test's own behind a granted command, to look at the grants the shell
  // attached to the invocation.
  page.shell.plugins().add("plugin:store|load", [&](Shell&, Invocation& inv, Responder& r) {
    seen = inv.grants;
    r.resolve(nullptr);
  });
  ASSERT_TRUE(page.call("pet-overlay", "plugin:store|load"));
  // The table grants this command to main as well, yet the handler sees one grant: the list holds
  // those that match the calling window, not the whole entry for the command.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].windows.at(0).pattern(), "pet-overlay");
}

// Main is granted open_url, so each row passes the access table and the address scope decides. The
// refusal then has its own text, not the ACL one.
TEST(Opener, OpensOnlyAddressesInItsScope) {
  Page page;
  struct Row {
    std::string url;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"https://example.com/a?b=c", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:someone@example.com", true},
      {"tel:+4930123456", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"/etc/passwd", false},
  };
  // The calls the opener should have recorded, in order. It grows just for allowed rows, so the
  // comparison at the end also proves that no refused address reached the opener.
  std::vector<std::string> opened;
  for (const auto& r : rows) {
    auto answer = page.call("main", "plugin:opener|open_url", {{"url", r.url}});
    if (r.allowed) {
      EXPECT_TRUE(answer) << r.url;
      opened.push_back("open_url " + r.url);
    } else {
      EXPECT_EQ(outcome(answer), "Not allowed to open url " + r.url);
    }
  }
  // A path passes the table but the scope has no path entry.
  EXPECT_EQ(outcome(page.call("main", "plugin:opener|open_path", {{"path", "/home/u/report.pdf"}})),
            "Not allowed to open path /home/u/report.pdf");
  // Revealing runs for the very path that open_path refused, so the address scope does not govern
  // it. A single string is accepted for "paths".
  EXPECT_TRUE(page.call("main", "plugin:opener|reveal_item_in_dir", {{"paths", "/home/u/report.pdf"}}));
  opened.push_back("reveal_item /home/u/report.pdf");
  EXPECT_EQ(page.opener->calls(), opened);
}

TEST(EventModule, OnlyListeningPagesReceiveEvents) {
  Page page;
  // The answer to listen is the handler number the page sent. The same 7 is passed as eventId when
  // the page unsubscribes below.
  ASSERT_EQ(*page.call("main", "plugin:event|listen", {{"event", "gateway:status"}, {"handler", 7}}), 7);
  ASSERT_TRUE(page.call("pet-overlay", "plugin:event|listen", {{"event", "pet:mood"}, {"handler", 1}}));
  // Refused by the access table, so tray-menu never becomes a listener and must receive nothing
  // later.
  EXPECT_FALSE(page.call("tray-menu", "plugin:event|listen", {{"event", "gateway:status"}, {"handler", 1}}));

  page.shell.emit("gateway:status", Json{{"kind", "running"}});
  ASSERT_TRUE(page.call("pet-overlay", "plugin:event|emit", {{"event", "pet:mood"}, {"payload", "happy"}}));
  ASSERT_TRUE(page.call("main", "plugin:event|emit_to",
                        {{"target", "pet-overlay"}, {"event", "pet:mood"}, {"payload", "sleepy"}}));
  // Succeeds although main does not listen to this event: the target window exists, and that is
  // enough. It makes the fourth recorded event (one from the shell, one emit, two emit_to) but no
  // delivery.
  ASSERT_TRUE(page.call("main", "plugin:event|emit_to", {{"target", "main"}, {"event", "pet:mood"}}));

  // Reads the window afresh at each call and gives its deliveries as "event payload", with the
  // payload as JSON text; a string payload therefore shows its quotes.
  auto received = [&](const char* window) {
    std::vector<std::string> out;
    const auto w = page.shell.window(window);
    for (const auto& e : w.received) out.push_back(e.event + " " + e.payload.dump());
    return out;
  };
  EXPECT_EQ(received("main"), (std::vector<std::string>{R"(gateway:status {"kind":"running"})"}));
  EXPECT_EQ(received("pet-overlay"), (std::vector<std::string>{R"(pet:mood "happy")", R"(pet:mood "sleepy")"}));
  EXPECT_TRUE(received("tray-menu").empty());
  EXPECT_EQ(page.shell.events().size(), 4u);  // every emit is recorded, delivered or not

  // Unlistened: no more deliveries.
  ASSERT_TRUE(page.call("main", "plugin:event|unlisten", {{"event", "gateway:status"}, {"eventId", 7}}));
  page.shell.emit("gateway:status", Json{{"kind", "stopped"}});
  // Still the one delivery from before; the "stopped" event was not added.
  EXPECT_EQ(received("main").size(), 1u);
}

// What waits for a page to listen (the link the program was started with) runs once, when that window's page
// subscribes to that event, or at once when it already has.
TEST(EventModule, AWaiterRunsOnceTheWindowListens) {
  Page page;
  int ran = 0;
  page.shell.listeners().when_listening("main", "deep-link:received", [&] { ++ran; });
  // Half a match must not start the waiter: here the window is right and the event is not, and in
  // the next call it is the other way round.
  ASSERT_TRUE(page.call("main", "plugin:event|listen", {{"event", "gateway:status"}, {"handler", 1}}));
  ASSERT_TRUE(page.call("pet-overlay", "plugin:event|listen", {{"event", "deep-link:received"}, {"handler", 2}}));
  EXPECT_EQ(ran, 0);
  ASSERT_TRUE(page.call("main", "plugin:event|listen", {{"event", "deep-link:received"}, {"handler", 3}}));
  EXPECT_EQ(ran, 1);
  // A reloaded page subscribes again; the waiter has had its turn.
  page.shell.listeners().forget_window("main");
  // Forgetting the window dropped its subscription, so this is a true first listen again. The
  // count stays at 1 because the waiter was used up by its first run.
  ASSERT_TRUE(page.call("main", "plugin:event|listen", {{"event", "deep-link:received"}, {"handler", 4}}));
  EXPECT_EQ(ran, 1);

  // The page is subscribed already, so the callback runs inside this call and the count is 2
  // straight after it.
  page.shell.listeners().when_listening("main", "deep-link:received", [&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

// Main holds the grants for these event commands, so the access check passes and the errors come
// from reading the arguments. A missing key and a wrong value have different texts, and an unknown
// target window is an error too, not a silent miss.
TEST(EventModule, BadArgumentsAreNamed) {
  Page page;
  struct Row {
    const char* command;
    Json args;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"plugin:event|listen", {{"event", "e"}}, "plugin:event|listen missing required key handler"},
      {"plugin:event|listen",
       {{"event", ""}, {"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: expected a non-empty string"},
      {"plugin:event|listen",
       {{"event", "e"}, {"handler", -1}},
       "invalid args `handler` for command `plugin:event|listen`: expected a non-negative integer"},
      {"plugin:event|unlisten", {{"event", "e"}}, "plugin:event|unlisten missing required key eventId"},
      {"plugin:event|emit", {{"payload", 1}}, "plugin:event|emit missing required key event"},
      {"plugin:event|emit_to", {{"target", "nowhere"}, {"event", "e"}}, "window not found: nowhere"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(page.call("main", r.command, r.args)), r.error) << r.args.dump();
}

TEST(EventModule, AClosedWindowStopsListening) {
  Page page;
  ASSERT_TRUE(page.call("pet-overlay", "plugin:event|listen", {{"event", "e"}, {"handler", 1}}));
  ASSERT_TRUE(page.call("pet-overlay", "plugin:window|close"));
  EXPECT_FALSE(page.shell.has_window("pet-overlay"));
  // Closing removed the window and its subscriptions together, so a window made later under this
  // label would not inherit them.
  EXPECT_FALSE(page.shell.listeners().listening("pet-overlay", "e"));
  // Closing "main" only hides it, and its page keeps listening.
  ASSERT_TRUE(page.call("main", "plugin:event|listen", {{"event", "e"}, {"handler", 1}}));
  // No tray presence is recorded in this Page, and the close rule treats that like a shown icon,
  // so main is hidden and the program goes on.
  ASSERT_TRUE(page.call("main", "plugin:window|close"));
  EXPECT_TRUE(page.shell.has_window("main"));
  EXPECT_FALSE(page.shell.window("main").visible);
  EXPECT_TRUE(page.shell.listeners().listening("main", "e"));
}

// The title bar's close goes through the same rule as the desktop's close request: hidden while the desktop shows
// the tray icon (the user gets the window back from there), else the program quits.
TEST(WindowModule, ClosingMainFromThePageFollowsTheCloseRule) {
  struct Row {
    const char* tray;
    // The unrecorded case must act like true: main is hidden and no exit code is set. Only a
    // recorded false makes the program quit.
    std::optional<bool> shown;  // none: no tray presence recorded
    bool visible_after;
    std::optional<int> exit_code;
  };
  const Row rows[] = {
      {"shown", true, false, std::nullopt},
      {"not shown", false, true, 0},
      {"not recorded", std::nullopt, false, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tray);
    // A fresh Page for each row, since a hidden window or a set exit code would carry over to the
    // next.
    Page page;
    // Has to be in the shell's managed state before the close call, because the rule looks it up
    // while the close is handled.
    if (r.shown) page.shell.managed().manage(std::make_shared<desktop::TrayPresence>(desktop::TrayPresence{*r.shown}));
    ASSERT_TRUE(page.shell.window("main").visible);
    ASSERT_TRUE(page.call("main", "plugin:window|close"));
    EXPECT_TRUE(page.shell.has_window("main"));
    EXPECT_EQ(page.shell.window("main").visible, r.visible_after);
    EXPECT_EQ(page.shell.exit_code(), r.exit_code);
  }
}

TEST(WindowModule, QueriesAnswerTheWindowsState) {
  Page page;
  // Two monitors side by side: left covers x 0 to 1919, right starts at 1920 with scale 2. The
  // second position and size are the work area; on left it starts 32 down and is 1048 high, which
  // adds up to 1080. The last flag marks the primary monitor.
  page.shell.set_monitors({MonitorInfo{"left", {0, 0}, {1920, 1080}, {0, 32}, {1920, 1048}, 1, true},
                           MonitorInfo{"right", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1440}, 2, false}});
  page.shell.set_cursor_position({2000, 5});
  // x = 2100 lies past the border at 1920, so the overlay's current monitor must be right.
  ASSERT_TRUE(page.call("pet-overlay", "plugin:window|set_position", {{"x", 2100}, {"y", 100}}));
  struct Row {
    const char* window;
    const char* command;
    Json args;
    Json expected;
  };
  const Json right = Json::parse(
      R"({"name":"right","position":{"x":1920.0,"y":0.0},"size":{"width":2560.0,"height":1440.0},)"
      R"("workArea":{"position":{"x":1920.0,"y":0.0},"size":{"width":2560.0,"height":1440.0}},"scaleFactor":2.0})");
  // A query is about the calling window unless "label" names another, as main does for tray-menu.
  // The points test the edges: 1919 is the last column of left, and -5 lies on no monitor, which
  // gives null and not an error.
  const std::vector<Row> rows = {
      {"main", "plugin:window|get_all_windows", {}, Json::array({"main", "pet-overlay", "tray-menu"})},
      {"main", "plugin:window|title", {}, "Tovik"},
      {"main", "plugin:window|is_visible", {}, true},
      {"main", "plugin:window|is_visible", {{"label", "tray-menu"}}, false},
      {"main", "plugin:window|is_resizable", {}, true},
      {"pet-overlay", "plugin:window|is_resizable", {}, false},
      {"pet-overlay", "plugin:window|is_always_on_top", {}, true},
      {"pet-overlay", "plugin:window|inner_size", {}, Json{{"width", 260.0}, {"height", 300.0}}},
      {"pet-overlay", "plugin:window|outer_position", {}, Json{{"x", 2100.0}, {"y", 100.0}}},
      {"pet-overlay", "plugin:window|current_monitor", {}, right},
      {"main", "plugin:window|monitor_from_point", {{"x", 1919}, {"y", 0}}, "left"},
      {"main", "plugin:window|monitor_from_point", {{"x", -5}, {"y", 0}}, nullptr},
      {"main", "plugin:window|primary_monitor", {}, "left"},
      {"main", "plugin:window|cursor_position", {}, Json{{"x", 2000.0}, {"y", 5.0}}},
      {"main", "plugin:window|theme", {}, "light"},
      {"main", "plugin:window|is_maximized", {{"label", "nowhere"}}, "window not found: nowhere"},
  };
  for (const auto& r : rows) {
    auto answer = page.call(r.window, r.command, r.args);
    // An error becomes a JSON string, so the unknown-window row goes through the same comparison
    // as the others.
    Json got = answer ? *answer : Json(answer.error().text());
    // Lets a row expect a monitor by its name alone. When the expected value is an object, as for
    // current_monitor, the whole answer is compared.
    if (got.is_object() && got.contains("name") && r.expected.is_string()) got = got["name"];
    EXPECT_EQ(got, r.expected) << r.window << " " << r.command << " " << r.args.dump();
  }
  EXPECT_EQ(page.call("main", "plugin:window|available_monitors")->size(), 2u);
}

TEST(WindowModule, OperationsCheckTheirArguments) {
  Page page;
  struct Row {
    const char* command;
    Json args;
    const char* error;
  };
  // The calls come from pet-overlay, which is granted these commands, so what fails is the
  // arguments. Zero is refused as a size because it must be positive, and "1" is not taken for the
  // number 1.
  const std::vector<Row> rows = {
      {"plugin:window|set_size",
       {{"width", 0}, {"height", 10}},
       "invalid args `width` for command `plugin:window|set_size`: expected a positive number"},
      {"plugin:window|set_size", {{"width", 10}}, "plugin:window|set_size missing required key height"},
      {"plugin:window|set_position",
       {{"x", "1"}, {"y", 0}},
       "invalid args `x` for command `plugin:window|set_position`: expected a number"},
      {"plugin:window|set_always_on_top",
       {{"value", "yes"}},
       "invalid args `value` for command `plugin:window|set_always_on_top`: expected a boolean"},
      {"plugin:window|show",
       {{"label", 3}},
       "invalid args `label` for command `plugin:window|show`: expected a string"},
      {"plugin:window|show", {{"label", "nowhere"}}, "window not found: nowhere"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(page.call("pet-overlay", r.command, r.args)), r.error) << r.args.dump();
  // One refused row had a good width and no height. The size is still the configured one, so
  // arguments are all checked before anything is applied.
  EXPECT_EQ(page.shell.window("pet-overlay").size, (Size{260, 300}));

  // main's own operations, and the maximize toggle of the title bar.
  ASSERT_TRUE(page.call("main", "plugin:window|internal_toggle_maximize"));
  EXPECT_TRUE(page.shell.window("main").maximized);
  ASSERT_TRUE(page.call("main", "plugin:window|internal_toggle_maximize"));
  EXPECT_FALSE(page.shell.window("main").maximized);
  ASSERT_TRUE(page.call("pet-overlay", "plugin:window|internal_toggle_maximize"));  // not resizable: no change
  EXPECT_FALSE(page.shell.window("pet-overlay").maximized);
  ASSERT_TRUE(page.call("main", "plugin:window|set_fullscreen", {{"value", true}}));
  ASSERT_TRUE(page.call("main", "plugin:window|minimize"));
  ASSERT_TRUE(page.call("main", "plugin:window|start_dragging"));
  // Minimizing leaves the fullscreen state as it was, so both flags are set at once.
  EXPECT_TRUE(page.shell.window("main").fullscreen);
  EXPECT_TRUE(page.shell.window("main").minimized);
}

TEST(Bridge, OnlyTheTopFramesCallsCarryTheKey) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string script = bridge_script(key);
  // Equal first and last positions mean the key is not in the script twice. They would also be
  // equal if it were absent, so the next check shows that it is there.
  EXPECT_EQ(script.find(key), script.rfind(key));
  EXPECT_NE(script.find("const key = \"" + key + "\";"), std::string::npos);

  // The posted form is the key followed directly by the JSON text, with nothing between them. The
  // key is what makes read_posted_call mark the call as one of the top frame.
  auto top = read_posted_call(key + R"({"cmd":"app_platform","args":{"a":1}})", key);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->top_frame);
  EXPECT_EQ(top->command, "app_platform");
  EXPECT_EQ(top->args, Json({{"a", 1}}));

  // Without the key the call is still read, but with top_frame false, and the shell then refuses
  // it. Missing args become an empty object, so handlers need not deal with null.
  auto framed = read_posted_call(R"({"cmd":"app_platform"})", key);
  ASSERT_TRUE(framed);
  EXPECT_FALSE(framed->top_frame);
  EXPECT_EQ(framed->args, Json::object());

  // A wrong key is not stripped and the call is not downgraded to a framed one: the text is
  // neither the key plus a call nor plain JSON, so reading fails.
  auto wrong = read_posted_call(
      "ffffffffffffffffffffffffffffffff"
      R"({"cmd":"app_platform"})",
      key);
  EXPECT_FALSE(wrong);  // neither a call of the top frame nor a call at all
  // The right key does not excuse the rest: cmd has to be a string, and what follows the key has
  // to be JSON.
  EXPECT_FALSE(read_posted_call(key + R"({"cmd":1})", key));
  EXPECT_FALSE(read_posted_call(key + "not json", key));
}

// A dialog belongs to the window whose page asked for it (the shell makes it modal to that window, on top of it).
TEST(Dialogs, BelongToTheWindowThatAsked) {
  Page page;
  // The title comes from the nested options object, while the owning window is taken from the call
  // itself. No answers are scripted here, and both calls still succeed.
  ASSERT_TRUE(page.call("main", "plugin:dialog|open", {{"options", {{"title", "Attach files"}, {"multiple", true}}}}));
  ASSERT_TRUE(page.call("main", "plugin:dialog|save", {{"options", {{"title", "Export chat"}}}}));
  EXPECT_EQ(page.dialogs->asked(),
            (std::vector<std::string>{"open Attach files over main", "save Export chat over main"}));
}

}  // namespace
}  // namespace tovik::shell
