// The GTK shell's own state (GtkShell::Impl) and its record of each window, shared by the parts of the GTK shell.
//
// Every GTK and WebKit object here is touched on the main thread only (see shell/gtk/gtk_shell.h).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/app_config.h"
#include "core/result.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/page_events.h"
#include "shell/gtk/tray_icon.h"

namespace tovik::shell {

struct GtkWindowEntry {
  context::WindowConfig config;
  GtkWidget* window = nullptr;  // null once the window is destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkShell::Impl* impl = nullptr;
  bool always_on_top = false;
  bool page_requested = false;             // its page's load has been started
  std::shared_ptr<PageEvents> events;      // the events on their way to its page
  std::vector<GtkWidget*> grips;           // its resize grips (window_frame.h), none for a window of a fixed size
  GdkMonitor* monitor = nullptr;           // the monitor it was last fitted to, compared only (window_frame.h)
  bool told_focused = false;               // the keyboard focus as last told to the hooks
  guint focus_settle_source = 0;           // a focus-out waiting for the events in flight (gtk_shell.cpp)
  bool focus_synced = false;               // that wait has made its round trip to the X server
  bool reloaded_after_crash = false;       // its page was loaded again after its web process ended, and not yet loaded
  bool reload_waiting = false;             // its web process ended: its page loads again once every view was told
  WebKitUserScript* ended_mark = nullptr;  // tells the page loaded again why (gtk_shell.cpp), until it has loaded
  bool shown_or_hidden = false;            // the program has shown, hidden or presented it (gtk_shell.cpp)
  bool loaded_once = false;                // its page has finished loading at least once
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellHooks hooks;
  std::shared_ptr<const context::AssetSource> assets;
  std::shared_ptr<const context::CommandAuthority> authority;
  // Known only to the bridge script of each top frame; a call without it came from a frame inside a page.
  std::string frame_key;
  std::optional<std::string> csp_policy;  // the configured Content-Security-Policy of HTML answers
  context::AssetProtocolScope asset_scope;
  std::thread::id main_thread;
  // Set for an end-to-end test (VANTOR_TOVIK_E2E_LINES=1): the pages print the lines such a test waits for.
  bool e2e_lines = false;
  WebKitWebContext* web_context = nullptr;
  WebKitSettings* view_settings = nullptr;  // one set for every view, given at construction
  // The first window shown at creation. Every other view shares its web process; the hidden ones load their page
  // once it has painted its first frame, or as soon as they are shown, whichever comes first.
  std::string lead;
  bool lead_painted = false;
  // The view every other one is related to, and the pages waiting to be loaded again after their web process ended.
  std::string first_view;
  guint reload_source = 0;
  gulong lead_draw_handler = 0;
  guint waiting_pages_source = 0;
  // The web process extension that gives the web process's memory back was found (shell/gtk/web_extensions.h); the
  // release that is due (its timer, and when it runs on the monotonic clock, in microseconds), and whether the one
  // asked once every page has loaded at start (for what the loads and the first renders left behind) has been asked.
  bool memory_release = false;
  guint release_source = 0;
  gint64 release_due_at = 0;
  bool startup_release_scheduled = false;
  // Fixed after build: windows by label. Entries are read on the main thread only.
  std::map<std::string, std::unique_ptr<GtkWindowEntry>, std::less<>> windows;

  // The windows that exist (not destroyed) and whether each is shown; safe from any thread.
  mutable std::mutex visible_mutex;
  std::map<std::string, bool, std::less<>> visible;

  // The origins whose pages get the microphone without a prompt (main thread only; allow_microphone adds).
  std::set<std::string, std::less<>> microphone_origins;

  // Whether the screen is composited, as GDK last said (main thread only). Transparent windows are cut to their
  // pages' marked elements while it is not.
  bool composited = true;
  gulong composited_handler = 0;

  // Tray icons by id (main thread only).
  std::map<std::string, std::unique_ptr<GtkTrayIcon>, std::less<>> trays;

  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  bool loop_running = false;

  void set_visible(std::string_view label, bool v) {
    std::lock_guard lock(visible_mutex);
    auto it = visible.find(label);
    if (it != visible.end()) it->second = v;
  }

  bool exists(std::string_view label) const {
    std::lock_guard lock(visible_mutex);
    return visible.contains(label);
  }

  // The live window under label (main thread only).
  GtkWindowEntry* entry(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() || !it->second->window ? nullptr : it->second.get();
  }

  // Runs op on the main thread against the window; from another thread it is posted and reported as done.
  Result<void> window_op(std::string_view label, std::function<void(GtkWindowEntry&)> op) {
    if (!exists(label)) return fail("window not found: {}", std::string(label));
    if (std::this_thread::get_id() == main_thread) {
      auto* e = entry(label);
      if (!e) return fail("window not found: {}", std::string(label));
      op(*e);
      return {};
    }
    self->post_main([this, l = std::string(label), op = std::move(op)] {
      if (auto* e = entry(l)) op(*e);
    });
    return {};
  }

  // Sends an event's scripts to the window's page, behind the events before it (main thread only).
  void deliver(std::string_view label, std::shared_ptr<const std::vector<std::string>> scripts) {
    if (auto* e = entry(label); e && e->events) e->events->push(std::move(scripts));
  }
};

}  // namespace tovik::shell
