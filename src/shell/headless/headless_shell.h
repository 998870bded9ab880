// An in-memory shell for tests: windows are records, every request is written to a log, events are kept, and
// posted jobs wait in a queue until the test runs them. Calls go through the same permission check as in the
// real shell, against the built-in table unless a test hands in another.
//
// Threading: the thread that creates the shell plays the main thread (the test thread, as a rule), and
// on_main_thread() answers for it. What shell.h keeps to the main thread (the window queries, the tray icon and its
// handlers) and run_posted, which plays the main loop, called from any other thread print the member and the
// caller's stack and abort the process: the test whose worker called one fails there and then.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/app_config.h"
#include "shell/router.h"
#include "shell/shell.h"

namespace tovik::shell {

struct EmittedEvent {
  std::string event;
  nlohmann::ordered_json payload;
};

struct HeadlessWindow {
  std::string label;
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool ignore_cursor_events = false;
  Size size;
  Position position;
  std::vector<std::string> scripts;    // scripts run in this window's page
  std::vector<EmittedEvent> received;  // events delivered to this window's page
  std::vector<IconImage> icons;        // the last icon set
  std::string url;                     // what its web view shows (the application's page unless a test says)
};

struct HeadlessTray {
  TrayIconSpec spec;  // the tooltip is kept up to date
};

class HeadlessShell : public Shell {
 public:
  HeadlessShell();
  // Windows made from the configuration (visible as configured).
  explicit HeadlessShell(const std::vector<context::WindowConfig>& windows);

  void add_window(std::string label, bool visible = false);
  void set_window_event_hook(WindowEventHook hook);
  void set_dispatcher(Dispatcher dispatcher);
  void set_authority(std::shared_ptr<const context::CommandAuthority> authority);
  // The shell's own modules (event, window) are there from the start.
  PluginCommands& plugins() { return plugins_; }
  void set_monitors(std::vector<MonitorInfo> monitors);
  void set_cursor_position(Position at);
  // Makes the next requests against window fail (to show that callers drop such errors).
  void fail_requests(std::string label, bool on);
  // Makes window_state fail for window (a scale factor that cannot be read).
  void fail_state_queries(std::string label, bool on);
  void set_scale_factor(double scale);
  // What create_tray_icon answers (whether the desktop shows the icon), or its failure.
  void set_tray_outcome(Result<bool> outcome);
  void set_small_icon_size(std::uint32_t size);
  // What start_file_drag does once it has recorded the request ("file-drag <window> <path>"); by default it
  // answers "cancelled", as a drag without a held button does.
  using FileDragScript = std::function<void(const FileDragRequest&, DragAnswerSlot&)>;
  void set_file_drag_script(FileDragScript script);
  // What window's web view shows from now on.
  void set_window_url(std::string_view label, std::string url);
  // The origins allow_microphone was given, in order.
  std::vector<std::string> microphone_origins() const;
  // What write_clipboard placed last (empty before the first).
  std::string clipboard() const;
  // Makes write_clipboard fail with error (nullopt: succeed again).
  void fail_clipboard(std::optional<std::string> error);
  // What read_clipboard_file_paths answers from now on, at once (by default no paths).
  void set_clipboard_file_paths(Result<std::vector<std::string>> paths);
  // The page memory release asked and not yet run: the delay it waits for (nullopt when none is due): the first ask's,
  // or a later ask's that is longer, as the asks of a burst come together.
  std::optional<std::chrono::milliseconds> page_memory_release_due() const;
  // Runs the due release, as the shell's own timer does once its delay has passed; answers whether one was due.
  bool run_page_memory_release();
  // How many page memory releases have run.
  size_t page_memory_releases() const;
  // Drops the posted jobs without running them, as a main loop that has ended would. On the main thread only.
  size_t drop_posted();

  // Test drivers: deliver a window event, invoke a command as a page would (an invocation without an origin
  // comes from the application's own page).
  CloseRequest fire(std::string_view label, const WindowEvent& ev);
  void invoke(Invocation inv, Responder::Fn on_answer);
  // Posts a text as a page of `origin` in `window` would (the top frame's text begins with frame_key).
  void post(std::string window, std::string origin, std::string_view text, std::string_view frame_key,
            Responder::Fn on_answer);

  // Test drivers of the tray icon: run its event or menu handler as the desktop would (on the main thread only).
  // False without the icon.
  bool fire_tray(std::string_view id, const TrayIconEvent& ev);
  bool fire_tray_menu(std::string_view id, std::string_view menu_id);
  std::optional<HeadlessTray> tray(std::string_view id) const;

  // Runs the posted jobs, including jobs posted while running, at most limit of them; answers how many ran. On the
  // main thread only.
  size_t run_posted(size_t limit = SIZE_MAX);

  std::vector<std::string> requests() const;  // "show main", "hide tray-menu", ...
  std::vector<EmittedEvent> events() const;
  HeadlessWindow window(std::string_view label) const;
  std::optional<int> exit_code() const;
  bool restarted() const;

  bool has_window(std::string_view label) const override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> set_focus(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> set_size(std::string_view label, Size size) override;
  Result<void> set_position(std::string_view label, Position pos) override;
  Result<void> set_decorations(std::string_view label, bool on) override;
  Result<bool> is_visible(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> set_window_toggle(std::string_view label, WindowToggle what, bool on) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> start_dragging(std::string_view label) override;
  Result<WindowState> window_state(std::string_view label) const override;
  Result<std::vector<MonitorInfo>> monitors() const override;
  Result<Position> cursor_position() const override;
  void emit(std::string_view event, nlohmann::ordered_json payload) override;
  void emit_to(std::string_view label, std::string_view event, nlohmann::ordered_json payload) override;
  Result<void> eval_script(std::string_view label, std::string script) override;
  Result<void> set_window_icon(std::string_view label, std::vector<IconImage> images) override;
  Result<bool> create_tray_icon(TrayIconSpec spec) override;
  bool has_tray_icon(std::string_view id) const override;
  Result<void> set_tray_tooltip(std::string_view id, std::string tooltip) override;
  std::uint32_t small_icon_size() const override;
  void start_file_drag(std::string_view window, FileDragRequest request, std::shared_ptr<DragAnswerSlot> slot) override;
  Result<std::string> web_view_url(std::string_view label) const override;
  Result<void> allow_microphone(std::string origin) override;
  Result<void> write_clipboard(std::string text) override;
  void read_clipboard_file_paths(std::function<void(Result<std::vector<std::string>>)> done) override;
  // Keeps the release due until run_page_memory_release (there is no web process to ask).
  void release_page_memory(std::chrono::milliseconds after) override;
  void post_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  void exit(int code) override;
  void restart() override;

 private:
  Result<void> request(std::string_view verb, std::string_view label, const std::function<void(HeadlessWindow&)>& f);
  // Aborts with a message naming member when the caller is not the main thread.
  void require_main_thread(std::string_view member) const;

  const std::thread::id main_thread_ = std::this_thread::get_id();

  mutable std::mutex mutex_;
  std::map<std::string, HeadlessWindow, std::less<>> windows_;
  std::map<std::string, bool, std::less<>> failing_;
  std::map<std::string, bool, std::less<>> failing_state_;
  double scale_ = 1;
  FileDragScript file_drag_script_;
  std::map<std::string, HeadlessTray, std::less<>> trays_;
  Result<bool> tray_outcome_ = true;
  std::uint32_t small_icon_size_ = 16;
  std::vector<std::string> requests_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> microphone_origins_;
  std::string clipboard_;
  std::optional<std::string> clipboard_error_;
  Result<std::vector<std::string>> clipboard_file_paths_ = std::vector<std::string>{};
  std::deque<std::function<void()>> posted_;
  WindowEventHook hook_;
  Dispatcher dispatcher_;
  PluginCommands plugins_;
  std::shared_ptr<const context::CommandAuthority> authority_;
  std::vector<MonitorInfo> monitors_;
  Position cursor_;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  std::optional<std::chrono::milliseconds> page_memory_release_due_;
  size_t page_memory_releases_ = 0;
};

}  // namespace tovik::shell
