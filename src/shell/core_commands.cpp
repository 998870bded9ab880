/*
 * Binds the page's "plugin:event|..." and "plugin:window|..." command names to calls on the Shell.
 * A call passes through a wrapper that builds an Args over the invocation; the handler checks its
 * arguments there, calls the Shell and returns JSON or an error, which the wrapper hands to the
 * Responder. TRY leaves a handler at the first error, so a bad argument stops the command before
 * the Shell is asked to change anything. The handlers keep no state of their own: windows,
 * monitors and listeners are all reached through the Shell.
 */
#include "shell/core_commands.h"

#include <cmath>
#include <cstdint>

namespace tovik::shell {
namespace {

using Json = nlohmann::ordered_json;

// Reads a shell command's named arguments.
class Args {
 public:
  // Keeps a reference and copies nothing, so an Args must not outlive the call it reads; the
  // pointers given by find and required point into the same arguments.
  explicit Args(const Invocation& inv) : inv_(inv) {}

  // Null means that the key is absent or that the arguments are not an object. A key present with
  // a JSON null gives a valid pointer, so callers that treat null as absent test for it
  // themselves.
  const Json* find(const char* key) const {
    if (!inv_.args.is_object()) return nullptr;
    auto it = inv_.args.find(key);
    return it == inv_.args.end() ? nullptr : &*it;
  }
  // Tests presence only: a key holding JSON null passes here and is then refused by the caller's
  // type check, with the "invalid args" message instead of this one.
  Result<const Json*> required(const char* key) const {
    const Json* v = find(key);
    if (!v) return fail("{} missing required key {}", inv_.command, key);
    return v;
  }
  Result<std::string> string(const char* key) const {
    const Json* v = TRY(required(key));
    if (!v->is_string()) return fail("invalid args `{}` for command `{}`: expected a string", key, inv_.command);
    return v->get<std::string>();
  }
  Result<std::string> name(const char* key) const {
    auto s = TRY(string(key));
    if (s.empty()) return fail("invalid args `{}` for command `{}`: expected a non-empty string", key, inv_.command);
    return s;
  }
  // The sign is tested only for values stored as signed, because an unsigned one above the int64
  // range, such as 2^63, would turn negative in that conversion and be refused wrongly. A number
  // written as 7.0 is a floating-point value and is refused.
  Result<std::uint64_t> id(const char* key) const {
    const Json* v = TRY(required(key));
    if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
      return fail("invalid args `{}` for command `{}`: expected a non-negative integer", key, inv_.command);
    return v->get<std::uint64_t>();
  }
  Result<bool> boolean(const char* key) const {
    const Json* v = TRY(required(key));
    if (!v->is_boolean()) return fail("invalid args `{}` for command `{}`: expected a boolean", key, inv_.command);
    return v->get<bool>();
  }
  // Accepts integers as well as fractions, and refuses NaN and infinity so that they never reach
  // window geometry.
  Result<double> number(const char* key) const {
    const Json* v = TRY(required(key));
    if (!v->is_number() || !std::isfinite(v->get<double>()))
      return fail("invalid args `{}` for command `{}`: expected a number", key, inv_.command);
    return v->get<double>();
  }
  // Zero is refused along with negative values. NaN would pass the comparison below, but number
  // has already turned it away.
  Result<double> length(const char* key) const {
    double n = TRY(number(key));
    if (n <= 0) return fail("invalid args `{}` for command `{}`: expected a positive number", key, inv_.command);
    return n;
  }
  // The window the command acts on: "label" when given, else the caller's.
  Result<std::string> window() const {
    // A null label counts as not given. Any other string is returned unchecked, even an empty one,
    // so whether such a window exists is left to the Shell call that follows.
    const Json* v = find("label");
    if (!v || v->is_null()) return inv_.window;
    if (!v->is_string()) return fail("invalid args `label` for command `{}`: expected a string", inv_.command);
    return v->get<std::string>();
  }
  // A missing payload becomes JSON null, so an event can be emitted without one.
  Json payload() const {
    const Json* v = find("payload");
    return v ? *v : Json(nullptr);
  }

 private:
  const Invocation& inv_;
};

using Handler = std::function<Result<Json>(Shell&, const Args&)>;

// Adapts a handler that returns a Result to the registry's signature: the value or the error goes
// to the responder in one place. The temporary Args lives until respond returns, long enough for
// the body; a handler must not keep it for later.
PluginCommand command(Handler body) {
  return [body = std::move(body)](Shell& shell, Invocation& inv, Responder& r) { r.respond(body(shell, Args(inv))); };
}

Json done() { return Json(nullptr); }

Json position_json(Position p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(Size s) { return Json{{"width", s.width}, {"height", s.height}}; }

// The work area is nested with its own position and size, in the same shape as the monitor's full
// bounds.
Json monitor_json(const MonitorInfo& m) {
  Json j;
  j["name"] = m.name;
  j["position"] = position_json(m.position);
  j["size"] = size_json(m.size);
  j["workArea"] = Json{{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}};
  j["scaleFactor"] = m.scale_factor;
  return j;
}

// The left and top edges belong to the monitor, the right and bottom edges do not, so monitors
// side by side never both claim a point. With one 1920 wide at x = 0 and the next starting at
// 1920, x = 1919.5 is on the first and x = 1920 on the second.
bool contains(const MonitorInfo& m, Position p) {
  return p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
         p.y < m.position.y + m.size.height;
}

// The first match in list order wins if monitors overlap, and a point outside all of them gives
// null, not an error.
Json monitor_at(const std::vector<MonitorInfo>& monitors, Position p) {
  for (const auto& m : monitors)
    if (contains(m, p)) return monitor_json(m);
  return Json(nullptr);
}

// ---- event module ----

void add_event_module(PluginCommands& c) {
  c.add("plugin:event|listen", [](Shell& shell, Invocation& inv, Responder& r) {
    Args a(inv);
    auto event = a.name("event");
    if (!event) return r.respond(std::unexpected(event.error()));
    auto handler = a.id("handler");
    if (!handler) return r.respond(std::unexpected(handler.error()));
    // The subscription is filed under the calling window, with the handler number the page chose;
    // no "label" is read here. Both arguments are checked first, so a refused call leaves no
    // listener behind.
    shell.listeners().listen(inv.window, *event, *handler);
    r.resolve(*handler);
  });
  c.add("plugin:event|unlisten", [](Shell& shell, Invocation& inv, Responder& r) {
    Args a(inv);
    auto event = a.name("event");
    if (!event) return r.respond(std::unexpected(event.error()));
    // The page sends back as "eventId" the same number it gave as "handler" when it subscribed.
    auto handler = a.id("eventId");
    if (!handler) return r.respond(std::unexpected(handler.error()));
    shell.listeners().unlisten(inv.window, *event, *handler);
    r.resolve(nullptr);
  });
  c.add("plugin:event|emit", command([](Shell& shell, const Args& a) -> Result<Json> {
          auto event = TRY(a.name("event"));
          shell.emit(event, a.payload());
          return done();
        }));
  c.add("plugin:event|emit_to", command([](Shell& shell, const Args& a) -> Result<Json> {
          auto target = TRY(a.name("target"));
          auto event = TRY(a.name("event"));
          // An unknown target is reported to the caller before anything is emitted.
          if (!shell.has_window(target)) return fail("window not found: {}", target);
          shell.emit_to(target, event, a.payload());
          return done();
        }));
}

// ---- window module ----

// An operation on the window: answers null.
PluginCommand window_op(std::function<Result<void>(Shell&, const std::string&, const Args&)> op) {
  // The label is resolved before the operation reads its own arguments, so a malformed label is
  // the error reported when several are wrong.
  return command([op = std::move(op)](Shell& shell, const Args& a) -> Result<Json> {
    auto label = TRY(a.window());
    TRY(op(shell, label, a));
    return done();
  });
}

// With a fixed state the "value" argument is never looked at, as for minimize; without one it is
// required and must be a boolean.
PluginCommand toggle(WindowToggle what, std::optional<bool> fixed) {
  return window_op([what, fixed](Shell& shell, const std::string& label, const Args& a) -> Result<void> {
    bool on = fixed ? *fixed : TRY(a.boolean("value"));
    return shell.set_window_toggle(label, what, on);
  });
}

// A query of the window's state.
PluginCommand window_query(std::function<Json(const WindowState&)> pick) {
  // The state is fetched anew for each query, and pick only selects from it, so the errors come
  // from the label or from the Shell.
  return command([pick = std::move(pick)](Shell& shell, const Args& a) -> Result<Json> {
    auto label = TRY(a.window());
    return pick(TRY(shell.window_state(label)));
  });
}

void add_window_module(PluginCommands& c) {
  const std::string p = "plugin:window|";
  c.add(p + "show", window_op([](Shell& s, const std::string& l, const Args&) { return s.show(l); }));
  c.add(p + "hide", window_op([](Shell& s, const std::string& l, const Args&) { return s.hide(l); }));
  c.add(p + "set_focus", window_op([](Shell& s, const std::string& l, const Args&) { return s.set_focus(l); }));
  c.add(p + "close", window_op([](Shell& s, const std::string& l, const Args&) { return s.close_window(l); }));
  c.add(p + "start_dragging",
        window_op([](Shell& s, const std::string& l, const Args&) { return s.start_dragging(l); }));
  c.add(p + "set_size", window_op([](Shell& s, const std::string& l, const Args& a) -> Result<void> {
          // Braced initializers are evaluated left to right, so the width's error is answered when
          // both are bad, and the size is set only once both have passed.
          Size size{TRY(a.length("width")), TRY(a.length("height"))};
          return s.set_size(l, size);
        }));
  c.add(p + "set_position", window_op([](Shell& s, const std::string& l, const Args& a) -> Result<void> {
          Position pos{TRY(a.number("x")), TRY(a.number("y"))};
          return s.set_position(l, pos);
        }));
  c.add(p + "set_always_on_top", toggle(WindowToggle::AlwaysOnTop, std::nullopt));
  c.add(p + "set_ignore_cursor_events", toggle(WindowToggle::IgnoreCursorEvents, std::nullopt));
  c.add(p + "set_fullscreen", toggle(WindowToggle::Fullscreen, std::nullopt));
  c.add(p + "minimize", toggle(WindowToggle::Minimized, true));
  c.add(p + "maximize", toggle(WindowToggle::Maximized, true));
  c.add(p + "unmaximize", toggle(WindowToggle::Maximized, false));
  c.add(p + "internal_toggle_maximize", window_op([](Shell& s, const std::string& l, const Args&) -> Result<void> {
          auto state = TRY(s.window_state(l));
          // A window that cannot be resized is left alone and the call still succeeds with null,
          // so the page gets no error for it.
          if (!state.resizable) return {};
          return s.set_window_toggle(l, WindowToggle::Maximized, !state.maximized);
        }));

  c.add(p + "get_all_windows", command([](Shell& s, const Args&) -> Result<Json> { return Json(s.window_labels()); }));
  c.add(p + "scale_factor", window_query([](const WindowState& w) { return Json(w.scale_factor); }));
  c.add(p + "inner_position", window_query([](const WindowState& w) { return position_json(w.inner_position); }));
  c.add(p + "outer_position", window_query([](const WindowState& w) { return position_json(w.outer_position); }));
  c.add(p + "inner_size", window_query([](const WindowState& w) { return size_json(w.inner_size); }));
  c.add(p + "outer_size", window_query([](const WindowState& w) { return size_json(w.outer_size); }));
  c.add(p + "is_fullscreen", window_query([](const WindowState& w) { return Json(w.fullscreen); }));
  c.add(p + "is_minimized", window_query([](const WindowState& w) { return Json(w.minimized); }));
  c.add(p + "is_maximized", window_query([](const WindowState& w) { return Json(w.maximized); }));
  c.add(p + "is_focused", window_query([](const WindowState& w) { return Json(w.focused); }));
  c.add(p + "is_decorated", window_query([](const WindowState& w) { return Json(w.decorated); }));
  c.add(p + "is_resizable", window_query([](const WindowState& w) { return Json(w.resizable); }));
  c.add(p + "is_maximizable", window_query([](const WindowState& w) { return Json(w.maximizable); }));
  c.add(p + "is_minimizable", window_query([](const WindowState& w) { return Json(w.minimizable); }));
  c.add(p + "is_closable", window_query([](const WindowState& w) { return Json(w.closable); }));
  c.add(p + "is_visible", window_query([](const WindowState& w) { return Json(w.visible); }));
  c.add(p + "is_enabled", window_query([](const WindowState& w) { return Json(w.enabled); }));
  c.add(p + "is_always_on_top", window_query([](const WindowState& w) { return Json(w.always_on_top); }));
  c.add(p + "title", window_query([](const WindowState& w) { return Json(w.title); }));
  c.add(p + "theme", window_query([](const WindowState& w) { return Json(w.dark_theme ? "dark" : "light"); }));

  c.add(p + "available_monitors", command([](Shell& s, const Args&) -> Result<Json> {
          Json out = Json::array();
          for (const auto& m : TRY(s.monitors())) out.push_back(monitor_json(m));
          return out;
        }));
  // Answers null when no monitor is marked as primary.
  c.add(p + "primary_monitor", command([](Shell& s, const Args&) -> Result<Json> {
          for (const auto& m : TRY(s.monitors()))
            if (m.primary) return monitor_json(m);
          return Json(nullptr);
        }));
  c.add(p + "current_monitor", command([](Shell& s, const Args& a) -> Result<Json> {
          auto w = TRY(s.window_state(TRY(a.window())));
          // The centre of the outer frame decides, not its corner: a window at x = 1800 and 400
          // wide has its centre at 2000, so it counts as on a monitor that starts at 1920. A
          // centre outside every monitor gives null.
          Position centre{w.outer_position.x + w.outer_size.width / 2, w.outer_position.y + w.outer_size.height / 2};
          return monitor_at(TRY(s.monitors()), centre);
        }));
  // The point is compared with the monitors' positions as given, without applying a scale factor,
  // so it must be in the same coordinates.
  c.add(p + "monitor_from_point", command([](Shell& s, const Args& a) -> Result<Json> {
          Position at{TRY(a.number("x")), TRY(a.number("y"))};
          return monitor_at(TRY(s.monitors()), at);
        }));
  c.add(p + "cursor_position",
        command([](Shell& s, const Args&) -> Result<Json> { return position_json(TRY(s.cursor_position())); }));
}

}  // namespace

// Names all the modules first, then adds commands to two of them, event and window; the others get
// no commands from this function.
void register_core_commands(PluginCommands& commands) {
  for (const char* module : {"window", "webview", "event", "path", "app", "image", "menu", "tray", "resources"})
    commands.add_module(module);
  add_event_module(commands);
  add_window_module(commands);
}

}  // namespace tovik::shell
