// The GTK 3 + WebKitGTK implementation of the shell.
//
// Owned by the main thread: created there, its event loop runs there, and every GTK and WebKit object it holds
// is touched there only. Other threads reach it through the Shell interface, which posts.
#pragma once

#include <functional>
#include <memory>

#include "context/app_config.h"
#include "shell/router.h"
#include "shell/shell.h"

namespace tovik::shell {

// The program's name for the toolkit (window class, the web views' data folder): the installed file's name.
inline constexpr const char* kProgramName = "Tovik";

struct ShellHooks {
  WindowEventHook on_window_event;
  Dispatcher dispatcher;
  // The plugins' commands; the shell adds its own modules (event, window) to them.
  PluginCommands plugins;
  // Runs once on the main thread after the windows exist and before the loop starts; an error fails the build.
  std::function<Result<void>(Shell&)> setup;
};

class GtkShell : public Shell {
 public:
  // Opens the display (X11 only), creates the configured windows and runs the setup hook.
  static Result<std::unique_ptr<GtkShell>> build(const context::ApplicationContext& ctx, ShellHooks hooks);
  ~GtkShell() override;

  // Runs the event loop until exit() or restart(); answers the exit code. restart_requested() tells which.
  int run();
  bool restart_requested() const;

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
  void release_page_memory(std::chrono::milliseconds after) override;
  void post_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  void exit(int code) override;
  void restart() override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::shell
