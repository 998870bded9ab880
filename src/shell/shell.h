// The desktop web-view application shell, as the rest of the program sees it.
//
// Threading: every method may be called from any thread. Window operations and event emission are carried out
// on the main thread: called elsewhere they are posted there and the call returns at once with success (the
// request was queued). No call ever waits for the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/permissions.h"
#include "core/result.h"
#include "shell/event_listeners.h"
#include "shell/managed_state.h"
#include "shell/media_drag.h"

namespace tovik::shell {

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  double x = 0;
  double y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A window event the shell hands to the window-event hook.
struct WindowEvent {
  // PageEnded: the web process that ran the window's page ended unasked (a crash, its memory limit); the page is
  // loaded again, and what it waited for will never reach it.
  enum class Kind { CloseRequested, Focused, Moved, Resized, Destroyed, PageEnded };
  Kind kind = Kind::CloseRequested;
  bool focused = false;  // for Focused: the new focus state

  static WindowEvent close_requested() { return {Kind::CloseRequested, false}; }
  static WindowEvent focus(bool f) { return {Kind::Focused, f}; }
  static WindowEvent page_ended() { return {Kind::PageEnded, false}; }
};

// Lets the window-event hook keep a window open.
class CloseRequest {
 public:
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// One call of a command from a page.
struct Invocation {
  std::string window;     // label of the calling window
  std::string origin;     // origin of the calling page (scheme://host[:port])
  bool top_frame = true;  // false when the call came from a frame inside the page
  std::string command;
  nlohmann::ordered_json args;          // the JSON payload, normally an object of named arguments
  std::optional<std::string> raw_body;  // set when the page sent raw bytes instead of JSON
  // Set by the shell's check before any handler runs: the grants that let the call through (none for the
  // application's own commands) and the authority, whose scopes plugins read.
  std::vector<context::CommandGrant> grants;
  std::shared_ptr<const context::CommandAuthority> authority;
};

// What the page's window commands switch on and off.
enum class WindowToggle { AlwaysOnTop, IgnoreCursorEvents, Fullscreen, Maximized, Minimized };

// What the page's window queries answer. Positions and sizes in physical pixels.
struct WindowState {
  std::string title;
  double scale_factor = 1;
  Position inner_position, outer_position;
  Size inner_size, outer_size;
  bool fullscreen = false, minimized = false, maximized = false, focused = false, decorated = true, resizable = true,
       maximizable = true, minimizable = true, closable = true, visible = false, enabled = true, always_on_top = false;
  bool dark_theme = false;
};

// One display. Positions and sizes in physical pixels.
struct MonitorInfo {
  std::string name;
  Position position;
  Size size;
  Position work_position;
  Size work_size;
  double scale_factor = 1;
  bool primary = false;
};

// An icon image: RGBA, 4 bytes per pixel, row by row from the top.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class Shell;

// What happened on the tray icon; the position in physical screen pixels.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
  Position position;
};

struct TrayIconSpec {
  std::string id;
  IconImage icon;
  std::string tooltip;
  // Both run on the main thread.
  std::function<void(Shell&, const TrayIconEvent&)> on_event;
  std::function<void(Shell&, std::string_view menu_id)> on_menu_event;
};

// Answers one invocation exactly once, from any thread.
class Responder {
 public:
  using Fn = std::function<void(Result<nlohmann::ordered_json>)>;
  Responder() = default;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}

  void resolve(nlohmann::ordered_json value) { respond(std::move(value)); }
  void reject(std::string message) { respond(std::unexpected(Error(std::move(message)))); }
  void respond(Result<nlohmann::ordered_json> r) {
    if (fn_) {
      auto fn = std::move(fn_);
      fn_ = nullptr;
      fn(std::move(r));
    }
  }
  bool answered() const { return !fn_; }

 private:
  Fn fn_;
};

// The command dispatcher: takes every invocation that passed the shell's checks.
using Dispatcher = std::function<void(Shell&, Invocation, Responder)>;
// The window-event hook.
using WindowEventHook = std::function<void(Shell&, std::string_view label, const WindowEvent&, CloseRequest&)>;

class Shell {
 public:
  virtual ~Shell() = default;

  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> set_focus(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> set_size(std::string_view label, Size size) = 0;
  virtual Result<void> set_position(std::string_view label, Position pos) = 0;
  virtual Result<void> set_decorations(std::string_view label, bool on) = 0;
  // Answered from the shell's own bookkeeping; safe from any thread.
  virtual Result<bool> is_visible(std::string_view label) const = 0;

  // The page-facing window controls.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<void> set_window_toggle(std::string_view label, WindowToggle what, bool on) = 0;
  // Asks the window-event hook first; the window closes for good unless the hook keeps it open.
  virtual Result<void> close_window(std::string_view label) = 0;
  // Lets the user move the window with the pointer from where it is now.
  virtual Result<void> start_dragging(std::string_view label) = 0;
  // Queries of the window system: on the main thread only.
  virtual Result<WindowState> window_state(std::string_view label) const = 0;
  virtual Result<std::vector<MonitorInfo>> monitors() const = 0;
  virtual Result<Position> cursor_position() const = 0;

  // The window's icon, in one or more sizes (the desktop picks one).
  virtual Result<void> set_window_icon(std::string_view label, std::vector<IconImage> images) = 0;

  // The tray icon: on the main thread only. create_tray_icon answers whether the desktop shows the icon (false
  // when it has no notification area: the icon then exists but nobody sees it); an icon of the same id is
  // replaced.
  virtual Result<bool> create_tray_icon(TrayIconSpec spec) = 0;
  virtual bool has_tray_icon(std::string_view id) const = 0;
  virtual Result<void> set_tray_tooltip(std::string_view id, std::string tooltip) = 0;
  // The side of small icons (tray, window title) in pixels.
  virtual std::uint32_t small_icon_size() const = 0;

  // Emits an event to every window whose page listens for it (listeners()). Post-only: never waits.
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
  // The same, to one window only; nothing happens when its page does not listen.
  virtual void emit_to(std::string_view label, std::string_view event, nlohmann::ordered_json payload) = 0;
  // Runs script in one window's page (used to reach pages that cannot subscribe to events).
  virtual Result<void> eval_script(std::string_view label, std::string script) = 0;

  // Drags one file out of window's page to another program (shell/media_drag.h); on the main thread only. With
  // no mouse button held the slot is answered "cancelled" at once and no drag begins; a drag that cannot begin
  // answers "native_drag_failed:" and the reason; a drag's end answers through drag_result_name.
  virtual void start_file_drag(std::string_view window, FileDragRequest request,
                               std::shared_ptr<DragAnswerSlot> slot) = 0;
  // The address the window's web view shows now. On the main thread only.
  virtual Result<std::string> web_view_url(std::string_view label) const = 0;
  // From now until the process ends, the web views answer an audio-only capture request (the microphone) of a page
  // of origin with a grant, without a prompt; every other permission request of a page stays denied. On the main
  // thread only.
  virtual Result<void> allow_microphone(std::string origin) = 0;
  // Replaces the clipboard's content with text, as an ordinary copy. On the main thread only. Fails with
  // "The native clipboard is not accessible due to being held by another party." or "Unknown error while
  // interacting with the clipboard: {what}".
  virtual Result<void> write_clipboard(std::string text) = 0;
  // The local files the clipboard holds as a list, as a file manager's Copy leaves it ("text/uri-list", else the
  // desktop's "x-special/gnome-copied-files"): their paths, decoded, in the list's order; empty when it holds no
  // such list or only files of other machines. The clipboard's owner is another program that answers when it
  // will: done is called once, on the main thread, when the answer is in (it may be before this returns); the
  // main thread never waits for it. On the main thread only.
  virtual void read_clipboard_file_paths(std::function<void(Result<std::vector<std::string>>)> done) = 0;

  // Asks the web process that draws the pages, `after` from now, to give back what it holds and no longer needs: its
  // caches and compiled code dropped, its script heap collected in full, its allocators' free pages returned to the
  // system. While a release is due, a further ask adds none: a burst of asks gives one release, no sooner than any
  // of them wants it. The wait is the shell's own and ends with it. Post-only: the release runs in the web process,
  // later; nothing happens when the web process cannot be asked (the program runs as before). Costs the web process a
  // full collection and its compiled code: ask after something large has gone, not on every change.
  virtual void release_page_memory(std::chrono::milliseconds after) = 0;

  // Runs job on the main thread, later. Never runs it inline.
  virtual void post_main(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;

  // Ends the event loop; the process exits with code.
  virtual void exit(int code) = 0;
  // Starts the program again with the same arguments, then exits.
  virtual void restart() = 0;

  // The application's managed state, looked up by type.
  ManagedState& managed() { return managed_; }
  // Which page listens for which event.
  EventListeners& listeners() { return listeners_; }

 private:
  ManagedState managed_;
  EventListeners listeners_;
};

}  // namespace tovik::shell
