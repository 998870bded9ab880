/*
 * Stands in for a desktop with records in memory: windows, tray icons, monitors and the clipboard
 * are plain values under mutex_, and most operations on them also append a line to requests_ for
 * the caller to read back. Setters script what the shell will report or which calls will fail.
 * Nothing runs by itself: posted jobs wait until run_posted is called on the main thread, and tray
 * events until one of the fire functions is. Handlers, hooks and jobs from outside are called with
 * mutex_ released, so that they can call back into the shell.
 */
#include "shell/headless/headless_shell.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "shell/core_commands.h"
#include "shell/origin.h"

namespace tovik::shell {

// The other constructor delegates to this one, so both start with the core commands registered and
// one 1920 by 1080 monitor at the origin with scale 1.
HeadlessShell::HeadlessShell()
    : authority_(context::builtin_command_authority()),
      monitors_{MonitorInfo{"headless", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1, true}} {
  register_core_commands(plugins_);
}

HeadlessShell::HeadlessShell(const std::vector<context::WindowConfig>& windows) : HeadlessShell() {
  for (const auto& w : windows) {
    // A window configured with create off gets no record, so requests to its label fail as for an
    // unknown window until add_window makes one.
    if (!w.create) continue;
    HeadlessWindow hw;
    hw.label = w.label;
    hw.title = w.title;
    hw.visible = w.visible;
    hw.decorations = w.decorations;
    hw.resizable = w.resizable;
    hw.always_on_top = w.always_on_top;
    hw.fullscreen = w.fullscreen;
    hw.maximized = w.maximized;
    hw.size = {w.width, w.height};
    hw.url = app_url(w.url);
    // With two configurations of the same label, the later one replaces the earlier.
    windows_[w.label] = hw;
  }
}

void HeadlessShell::set_window_url(std::string_view label, std::string url) {
  std::lock_guard lock(mutex_);
  // An unknown label is ignored without an error.
  if (auto it = windows_.find(label); it != windows_.end()) it->second.url = std::move(url);
}

std::vector<std::string> HeadlessShell::microphone_origins() const {
  std::lock_guard lock(mutex_);
  return microphone_origins_;
}

size_t HeadlessShell::drop_posted() {
  require_main_thread("drop_posted");
  // The jobs are swapped out under the lock but destroyed after it is released, when this deque
  // goes out of scope. What a job captured may call the shell from its destructor, for instance
  // post_main; such a new job lands in posted_ and is not in the count returned.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(posted_);
  }
  return dropped.size();
}

void HeadlessShell::set_authority(std::shared_ptr<const context::CommandAuthority> authority) {
  // Set without mutex_, like the hook and the dispatcher, and read without it in invoke and post.
  // Set all three before another thread can make a call.
  authority_ = std::move(authority);
}

void HeadlessShell::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessShell::set_cursor_position(Position at) {
  std::lock_guard lock(mutex_);
  cursor_ = at;
}

void HeadlessShell::add_window(std::string label, bool visible) {
  std::lock_guard lock(mutex_);
  HeadlessWindow w;
  w.label = label;
  w.visible = visible;
  w.url = app_url("/");
  // An existing window of this label is replaced whole, with its received events and scripts.
  windows_[label] = w;
}

void HeadlessShell::set_window_event_hook(WindowEventHook hook) { hook_ = std::move(hook); }
void HeadlessShell::set_dispatcher(Dispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }

void HeadlessShell::fail_requests(std::string label, bool on) {
  std::lock_guard lock(mutex_);
  // The failure lasts until it is switched off with false, and covers each operation that goes
  // through request(). The label need not belong to a window yet.
  failing_[std::move(label)] = on;
}

void HeadlessShell::fail_state_queries(std::string label, bool on) {
  std::lock_guard lock(mutex_);
  // Read by window_state alone; is_visible and web_view_url still answer for such a window.
  failing_state_[std::move(label)] = on;
}

void HeadlessShell::set_scale_factor(double scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

void HeadlessShell::set_tray_outcome(Result<bool> outcome) {
  std::lock_guard lock(mutex_);
  // An error makes create_tray_icon fail and keep nothing. Either boolean lets it keep the icon
  // and is handed back as its answer.
  tray_outcome_ = std::move(outcome);
}

void HeadlessShell::set_small_icon_size(std::uint32_t size) {
  std::lock_guard lock(mutex_);
  small_icon_size_ = size;
}

bool HeadlessShell::fire_tray(std::string_view id, const TrayIconEvent& ev) {
  require_main_thread("fire_tray");
  auto found = tray(id);  // a copy: the handler runs without the lock
  if (!found) return false;
  if (found->spec.on_event) found->spec.on_event(*this, ev);
  // True says that the icon exists, even when it has no handler for the event.
  return true;
}

bool HeadlessShell::fire_tray_menu(std::string_view id, std::string_view menu_id) {
  require_main_thread("fire_tray_menu");
  auto found = tray(id);
  if (!found) return false;
  if (found->spec.on_menu_event) found->spec.on_menu_event(*this, menu_id);
  return true;
}

std::optional<HeadlessTray> HeadlessShell::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

CloseRequest HeadlessShell::fire(std::string_view label, const WindowEvent& ev) {
  CloseRequest req;
  // The hook gets the request by reference and may prevent the close through it. Without a hook
  // the request goes back as it was constructed.
  if (hook_) hook_(*this, label, ev, req);
  return req;
}

void HeadlessShell::invoke(Invocation inv, Responder::Fn on_answer) {
  // A call that names no origin counts as one from the application's own page. post() has no such
  // default: it passes on even an empty origin as given.
  if (inv.origin.empty()) inv.origin = app_origin();
  route_invocation(*this, authority_, plugins_, dispatcher_, std::move(inv), Responder(std::move(on_answer)));
}

void HeadlessShell::post(std::string window, std::string origin, std::string_view text, std::string_view frame_key,
                         Responder::Fn on_answer) {
  route_posted_call(*this, authority_, plugins_, dispatcher_, std::move(window), std::move(origin), text, frame_key,
                    Responder(std::move(on_answer)));
}

// Guards the members that belong to the main thread. A call from another thread ends the process
// with both thread ids on stderr, rather than returning an error that the caller could ignore.
void HeadlessShell::require_main_thread(std::string_view member) const {
  if (std::this_thread::get_id() == main_thread_) return;
  std::ostringstream text;
  text << "HeadlessShell::" << member << " is for the main thread only: called on thread " << std::this_thread::get_id()
       << ", the main thread is " << main_thread_ << ". Other threads post their work with Shell::post_main.\n";
  std::fputs(text.str().c_str(), stderr);
#if defined(__SANITIZE_ADDRESS__)
  // The trace is of the calling thread, so it shows which code made the call.
  __sanitizer_print_stack_trace();
#endif
  std::fflush(stderr);
  std::abort();
}

size_t HeadlessShell::run_posted(size_t limit) {
  require_main_thread("run_posted");
  size_t n = 0;
  // The queue is looked at afresh on each turn, so a job posted by a running job can run in the
  // same call. If A posts B, a limit of 1 runs A and leaves B queued, while a limit of 2 runs
  // both. A job that keeps posting itself is stopped only by the limit.
  while (n < limit) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) break;
      job = std::move(posted_.front());
      // Taken off the queue before it runs, so a nested run_posted call goes on with the next job
      // instead of repeating this one.
      posted_.pop_front();
    }
    job();
    ++n;
  }
  return n;
}

std::vector<std::string> HeadlessShell::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

HeadlessWindow HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // An unknown label gives a default window, not an error; has_window tells the two apart.
  return it == windows_.end() ? HeadlessWindow{} : it->second;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessShell::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

// The common path of the operations that change a window. The attempt is recorded first, as in
// "show main", so requests() lists failed ones too. Then come the lookup, the scripted failure and
// the change itself. f runs with mutex_ held, so it must touch only the window it is given and not
// call the shell.
Result<void> HeadlessShell::request(std::string_view verb, std::string_view label,
                                    const std::function<void(HeadlessWindow&)>& f) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::string(verb) + " " + std::string(label));
  auto it = windows_.find(label);
  // Tested before the scripted failure, so a missing window is reported as missing even when its
  // label is set to fail.
  if (it == windows_.end()) return fail("window not found: {}", std::string(label));
  if (auto fi = failing_.find(label); fi != failing_.end() && fi->second)
    return fail("{} failed for window {}", std::string(verb), std::string(label));
  f(it->second);
  return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Result<void> HeadlessShell::show(std::string_view label) {
  return request("show", label, [](HeadlessWindow& w) { w.visible = true; });
}

Result<void> HeadlessShell::hide(std::string_view label) {
  // Hiding also takes the focus away, and show does not give it back: that needs set_focus.
  return request("hide", label, [](HeadlessWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

Result<void> HeadlessShell::set_focus(std::string_view label) {
  return request("focus", label, [](HeadlessWindow& w) { w.focused = true; });
}

Result<void> HeadlessShell::unminimize(std::string_view label) {
  return request("unminimize", label, [](HeadlessWindow& w) { w.minimized = false; });
}

Result<void> HeadlessShell::set_size(std::string_view label, Size size) {
  return request("size", label, [size](HeadlessWindow& w) { w.size = size; });
}

Result<void> HeadlessShell::set_position(std::string_view label, Position pos) {
  return request("position", label, [pos](HeadlessWindow& w) { w.position = pos; });
}

Result<void> HeadlessShell::set_decorations(std::string_view label, bool on) {
  return request("decorations", label, [on](HeadlessWindow& w) { w.decorations = on; });
}

// A plain query: it is not recorded in requests_, and no scripted failure affects it.
Result<bool> HeadlessShell::is_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: {}", std::string(label));
  return it->second.visible;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Result<void> HeadlessShell::set_window_toggle(std::string_view label, WindowToggle what, bool on) {
  // Indexed by the value of WindowToggle, so the order must match the enumeration, and a new value
  // needs both a text here and a case below. Index 2 with on set gives the verb "fullscreen on",
  // recorded for window main as "fullscreen on main".
  static constexpr const char* kVerbs[] = {"always-on-top", "ignore-cursor-events", "fullscreen", "maximized",
                                           "minimized"};
  std::string verb = std::string(kVerbs[static_cast<int>(what)]) + (on ? " on" : " off");
  return request(verb, label, [what, on](HeadlessWindow& w) {
    switch (what) {
      case WindowToggle::AlwaysOnTop:
        w.always_on_top = on;
        break;
      case WindowToggle::IgnoreCursorEvents:
        w.ignore_cursor_events = on;
        break;
      case WindowToggle::Fullscreen:
        w.fullscreen = on;
        break;
      case WindowToggle::Maximized:
        w.maximized = on;
        break;
      case WindowToggle::Minimized:
        w.minimized = on;
        break;
    }
  });
}

Result<void> HeadlessShell::close_window(std::string_view label) {
  // The empty change only records the attempt and checks the window. If it is missing or set to
  // fail, the error returns from here and the hook is not asked.
  TRY(request("close", label, [](HeadlessWindow&) {}));
  // A prevented close counts as success, and the window stays; only has_window shows the
  // difference.
  if (fire(label, WindowEvent::close_requested()).prevented()) return {};
  {
    std::lock_guard lock(mutex_);
    // Looked up again because the hook ran without the lock and may itself have removed the
    // window.
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  // Done after mutex_ is released. emit and emit_to also use listeners() before they lock, so
  // mutex_ is not held during a call into it.
  listeners().forget_window(label);
  return {};
}

Result<void> HeadlessShell::start_dragging(std::string_view label) {
  return request("drag", label, [](HeadlessWindow&) {});
}

Result<WindowState> HeadlessShell::window_state(std::string_view label) const {
  require_main_thread("window_state");
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: {}", std::string(label));
  if (auto fi = failing_state_.find(label); fi != failing_state_.end() && fi->second)
    return fail("state query failed for window {}", std::string(label));
  const HeadlessWindow& w = it->second;
  WindowState s;
  s.scale_factor = scale_;
  s.title = w.title;
  // There is no frame around these windows, so inner and outer values are the same. Position and
  // size are given as stored, not multiplied by the scale: 800 by 600 at scale 2 still reads 800
  // by 600.
  s.inner_position = s.outer_position = w.position;
  s.inner_size = s.outer_size = w.size;
  s.fullscreen = w.fullscreen;
  s.minimized = w.minimized;
  s.maximized = w.maximized;
  s.focused = w.focused;
  s.decorated = w.decorations;
  s.resizable = w.resizable;
  s.visible = w.visible;
  s.always_on_top = w.always_on_top;
  return s;
}

Result<std::vector<MonitorInfo>> HeadlessShell::monitors() const {
  require_main_thread("monitors");
  std::lock_guard lock(mutex_);
  return monitors_;
}

void HeadlessShell::set_file_drag_script(FileDragScript script) {
  std::lock_guard lock(mutex_);
  file_drag_script_ = std::move(script);
}

void HeadlessShell::start_file_drag(std::string_view window, FileDragRequest request,
                                    std::shared_ptr<DragAnswerSlot> slot) {
  require_main_thread("start_file_drag");
  FileDragScript script;
  {
    std::lock_guard lock(mutex_);
    // Recorded as, for example, "file-drag main /tmp/a.txt", whatever the script then answers.
    requests_.push_back(fmt::format("file-drag {} {}", window, request.path.string()));
    // Copied so that the script runs unlocked and may even replace itself through
    // set_file_drag_script.
    script = file_drag_script_;
  }
  if (script) script(request, *slot);
  else drag_result_name(*slot, true);
}

Result<Position> HeadlessShell::cursor_position() const {
  require_main_thread("cursor_position");
  std::lock_guard lock(mutex_);
  return cursor_;
}

void HeadlessShell::emit(std::string_view event, nlohmann::ordered_json payload) {
  // The event goes to the windows that listen for it, but is recorded in events_ once in any case.
  // With three windows of which two listen, two get an entry in received and events_ grows by one.
  // A listening label without a window is skipped.
  auto targets = listeners().windows_for(event);
  std::lock_guard lock(mutex_);
  for (const auto& label : targets)
    if (auto it = windows_.find(label); it != windows_.end())
      it->second.received.push_back({std::string(event), payload});
  // The payload is moved only here, after the loop has made its copies; moving it earlier would
  // leave the windows an emptied value.
  events_.push_back({std::string(event), std::move(payload)});
}

void HeadlessShell::emit_to(std::string_view label, std::string_view event, nlohmann::ordered_json payload) {
  bool listening = listeners().listening(label, event);
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); listening && it != windows_.end())
    it->second.received.push_back({std::string(event), payload});
  // This record does not name the label and is made even when nothing was delivered. Whether the
  // window got the event shows in its received list.
  events_.push_back({std::string(event), std::move(payload)});
}

Result<void> HeadlessShell::eval_script(std::string_view label, std::string script) {
  // Capturing by reference is enough, as request() runs the function before it returns. If the
  // request fails, the script is not kept.
  return request("eval", label, [&script](HeadlessWindow& w) { w.scripts.push_back(std::move(script)); });
}

Result<void> HeadlessShell::set_window_icon(std::string_view label, std::vector<IconImage> images) {
  return request("icon", label, [&images](HeadlessWindow& w) { w.icons = std::move(images); });
}

Result<bool> HeadlessShell::create_tray_icon(TrayIconSpec spec) {
  require_main_thread("create_tray_icon");
  std::lock_guard lock(mutex_);
  requests_.push_back("tray " + spec.id);
  if (!tray_outcome_) return std::unexpected(tray_outcome_.error());
  // The id is copied first because the right side of the assignment below is evaluated before the
  // left: by the time the map is indexed, spec has been moved from. An icon with the same id is
  // replaced.
  std::string id = spec.id;
  trays_[id] = HeadlessTray{std::move(spec)};
  return *tray_outcome_;
}

bool HeadlessShell::has_tray_icon(std::string_view id) const {
  require_main_thread("has_tray_icon");
  std::lock_guard lock(mutex_);
  return trays_.contains(id);
}

Result<void> HeadlessShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  require_main_thread("set_tray_tooltip");
  std::lock_guard lock(mutex_);
  // Records the attempt before the lookup, and without the new text, which can be read from
  // tray().
  requests_.push_back("tooltip " + std::string(id));
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray icon not found: {}", std::string(id));
  it->second.spec.tooltip = std::move(tooltip);
  return {};
}

std::uint32_t HeadlessShell::small_icon_size() const {
  std::lock_guard lock(mutex_);
  return small_icon_size_;
}

Result<std::string> HeadlessShell::web_view_url(std::string_view label) const {
  require_main_thread("web_view_url");
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: {}", std::string(label));
  return it->second.url;
}

Result<void> HeadlessShell::allow_microphone(std::string origin) {
  require_main_thread("allow_microphone");
  std::lock_guard lock(mutex_);
  // Origins are kept in the order of the calls, duplicates included.
  microphone_origins_.push_back(std::move(origin));
  return {};
}

Result<void> HeadlessShell::write_clipboard(std::string text) {
  require_main_thread("write_clipboard");
  std::lock_guard lock(mutex_);
  requests_.push_back("clipboard");
  // A scripted error leaves the earlier text on the clipboard, though the attempt is already
  // recorded.
  if (clipboard_error_) return fail(*clipboard_error_);
  clipboard_ = std::move(text);
  return {};
}

std::string HeadlessShell::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void HeadlessShell::fail_clipboard(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  clipboard_error_ = std::move(error);
}

void HeadlessShell::read_clipboard_file_paths(std::function<void(Result<std::vector<std::string>>)> done) {
  require_main_thread("read_clipboard_file_paths");
  Result<std::vector<std::string>> paths;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back("clipboard-file-paths");
    // A copy, so the same paths or error answer each read until they are set anew.
    paths = clipboard_file_paths_;
  }
  // Called before this function returns, and outside the lock.
  done(std::move(paths));
}

void HeadlessShell::set_clipboard_file_paths(Result<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  clipboard_file_paths_ = std::move(paths);
}

std::optional<std::chrono::milliseconds> HeadlessShell::page_memory_release_due() const {
  std::lock_guard lock(mutex_);
  return page_memory_release_due_;
}

// Plays the part of the timer: no clock runs here, so a release happens only through this call,
// however long the wait asked for. False means that none was due.
bool HeadlessShell::run_page_memory_release() {
  std::lock_guard lock(mutex_);
  if (!page_memory_release_due_) return false;
  page_memory_release_due_.reset();
  ++page_memory_releases_;
  return true;
}

size_t HeadlessShell::page_memory_releases() const {
  std::lock_guard lock(mutex_);
  return page_memory_releases_;
}

void HeadlessShell::release_page_memory(std::chrono::milliseconds after) {
  std::lock_guard lock(mutex_);
  // The longest wait asked for wins. After 500 ms, a request for 200 ms changes nothing and one
  // for 2000 ms replaces it. The lengths are compared as given, without regard to when each was
  // asked. Once a release has run, the next request starts afresh.
  if (!page_memory_release_due_ || after > *page_memory_release_due_) page_memory_release_due_ = after;
}

void HeadlessShell::post_main(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  // Only queues the job, even when called on the main thread; jobs run in the order they were
  // posted.
  posted_.push_back(std::move(job));
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessShell::exit(int code) {
  std::lock_guard lock(mutex_);
  // Only records the code: the process and the shell go on, and a later call overwrites it.
  exit_code_ = code;
}

void HeadlessShell::restart() {
  std::lock_guard lock(mutex_);
  // Stays set from here on: an exit(3) afterwards changes the code to 3 but leaves the restart
  // recorded.
  restarted_ = true;
  exit_code_ = 0;
}

}  // namespace tovik::shell
