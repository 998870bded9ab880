#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "context/event_names.h"
#include "core/log.h"
#include "core/uuid.h"
#include "shell/asset_scope.h"
#include "shell/bridge_script.h"
#include "shell/core_commands.h"
#include "shell/event_delivery.h"
#include "shell/file_drop.h"
#include "shell/gtk/context_menu.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/gtk/main_loop.h"
#include "shell/gtk/page_requests.h"
#include "shell/gtk/tray_icon.h"
#include "shell/gtk/view_motion.h"
#include "shell/gtk/web_extensions.h"
#include "shell/gtk/window_frame.h"
#include "shell/origin.h"
#include "shell/window_shape.h"

namespace tovik::shell {

namespace {

void fire_window_event(GtkWindowEntry* entry, const WindowEvent& ev, CloseRequest& req) {
  auto* impl = entry->impl;
  if (impl->hooks.on_window_event) impl->hooks.on_window_event(*impl->self, entry->config.label, ev, req);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  CloseRequest req;
  fire_window_event(static_cast<GtkWindowEntry*>(data), WindowEvent::close_requested(), req);
  return req.prevented() ? TRUE : FALSE;
}

// The keyboard focus is told as the window ends up after the events in flight. Without a window manager the X
// server's focus follows the pointer until a window takes it: a window shown under a resting pointer gets the focus
// through the pointer, loses it as the focus moves to it explicitly and gets it back in the same breath. Those
// steps reach us as focus-in, focus-out, focus-in; telling the middle one would close a popup that just opened.
void tell_focus(GtkWindowEntry* e, bool focused) {
  if (e->told_focused == focused) return;
  e->told_focused = focused;
  CloseRequest unused;
  fire_window_event(e, WindowEvent::focus(focused), unused);
}

gboolean settle_focus_out(gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  e->focus_settle_source = 0;
  if (!e->window) return G_SOURCE_REMOVE;
  if (!e->focus_synced) {
    // A round trip first: every event the server made before it is then queued here and handled before the
    // second look, which comes at the same idle priority after them.
    e->focus_synced = true;
    gdk_display_sync(gtk_widget_get_display(e->window));
    e->focus_settle_source = g_idle_add(settle_focus_out, e);
    return G_SOURCE_REMOVE;
  }
  if (!gtk_window_is_active(GTK_WINDOW(e->window))) tell_focus(e, false);
  return G_SOURCE_REMOVE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  if (e->focus_settle_source) {
    g_source_remove(e->focus_settle_source);
    e->focus_settle_source = 0;
  }
  tell_focus(e, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  if (!e->focus_settle_source) {
    e->focus_synced = false;
    e->focus_settle_source = g_idle_add(settle_focus_out, e);
  }
  return FALSE;
}

constexpr std::string_view kWindowTarget = "vantor_tovik_lib::shell::window";
// The switch of the pages' end-to-end lines; a user's program never prints them.
constexpr const char* kE2eLinesVariable = "VANTOR_TOVIK_E2E_LINES";

// Starts the window's page load, once.
void load_page(GtkWindowEntry& e) {
  if (e.page_requested || !e.view) return;
  e.page_requested = true;
  webkit_web_view_load_uri(e.view, app_url(e.config.url).c_str());
}

// The lead window has painted: the pages of the windows that wait for it load now.
gboolean load_waiting_pages(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->waiting_pages_source = 0;
  for (auto& [label, e] : impl->windows) load_page(*e);
  return G_SOURCE_REMOVE;
}

gboolean on_lead_drawn(GtkWidget* view, cairo_t*, gpointer data) {
  auto* impl = static_cast<GtkWindowEntry*>(data)->impl;
  g_signal_handler_disconnect(view, impl->lead_draw_handler);
  impl->lead_draw_handler = 0;
  impl->lead_painted = true;
  log::debug(kWindowTarget, "lead window painted", {{"label", impl->lead}});
  // After this frame has gone out, not inside its paint.
  impl->waiting_pages_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, load_waiting_pages, impl, nullptr);
  return FALSE;
}

void on_shown(GtkWidget*, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  load_page(*e);  // shown before the lead window painted: it cannot wait
  e->impl->set_visible(e->config.label, true);
  log::debug(kWindowTarget, "window shown", {{"label", e->config.label}});
}

void on_hidden(GtkWidget*, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  e->impl->set_visible(e->config.label, false);
  log::debug(kWindowTarget, "window hidden", {{"label", e->config.label}});
}

// The window is gone for good: later requests against it fail, and its page's subscriptions end.
void on_destroyed(GtkWidget*, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  if (e->focus_settle_source) g_source_remove(e->focus_settle_source);
  e->focus_settle_source = 0;
  e->window = nullptr;
  e->view = nullptr;
  if (e->events) e->events->close();
  {
    std::lock_guard lock(e->impl->visible_mutex);
    if (auto it = e->impl->visible.find(e->config.label); it != e->impl->visible.end()) e->impl->visible.erase(it);
  }
  e->impl->self->listeners().forget_window(e->config.label);
  log::debug(kWindowTarget, "window destroyed", {{"label", e->config.label}});
}

// How long after every page loaded at start the web process is asked to give back what the loads and the first
// renders left behind: by then the pages have made their first commands and drawn their first frames.
constexpr std::chrono::milliseconds kStartupReleaseDelay{500};

// Once every window's page has loaded, the start-up release is asked for, after kStartupReleaseDelay.
void schedule_startup_release(GtkShell::Impl* impl) {
  if (!impl->memory_release || impl->startup_release_scheduled) return;
  for (const auto& [label, w] : impl->windows)
    if (w->view && !w->loaded_once) return;
  impl->startup_release_scheduled = true;
  log::debug(kWindowTarget, "start-up settled: page memory release asked");
  impl->self->release_page_memory(kStartupReleaseDelay);
}

gboolean release_when_due(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->release_source = 0;
  ask_memory_release(impl->web_context);
  return G_SOURCE_REMOVE;
}

// A new document in the window: the old page's subscriptions end with it.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) e->impl->self->listeners().forget_window(e->config.label);
  if (event == WEBKIT_LOAD_FINISHED) {
    e->reloaded_after_crash = false;
    e->loaded_once = true;
    schedule_startup_release(e->impl);
    if (e->ended_mark) {
      webkit_user_content_manager_remove_script(e->content, e->ended_mark);
      webkit_user_script_unref(e->ended_mark);
      e->ended_mark = nullptr;
    }
  }
  // The lead page is loaded: its next frame is its first painted one.
  auto* impl = e->impl;
  if (event == WEBKIT_LOAD_FINISHED && e->config.label == impl->lead && !impl->lead_painted &&
      impl->lead_draw_handler == 0) {
    impl->lead_draw_handler = g_signal_connect_after(view, "draw", G_CALLBACK(on_lead_drawn), e);
    gtk_widget_queue_draw(GTK_WIDGET(view));
  }
}

// Loads one page again after its web process ended, at the address it showed (the application's own), and as a
// first load: a view loaded again by reload() gets a web process of its own, while a first load takes the process of
// the view it is related to, so the windows share one web process again as they did before.
void load_again(GtkWindowEntry& e) {
  e.reload_waiting = false;
  if (!e.view) return;
  const char* shown = webkit_web_view_get_uri(e.view);
  const std::string uri = shown && trusted_app_origin(shown) ? std::string(shown) : app_url(e.config.url);
  webkit_web_view_load_uri(e.view, uri.c_str());
}

gboolean load_ended_pages(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->reload_source = 0;
  // The first view first: it starts the web process that the others then join.
  if (auto* first = impl->entry(impl->first_view); first && first->reload_waiting) load_again(*first);
  for (auto& [label, e] : impl->windows)
    if (e->reload_waiting) load_again(*e);
  return G_SOURCE_REMOVE;
}

// The web process that drew the page is gone (it crashed or ran out of memory): the window-event hook is told, and
// the page is loaded again, marked so that it can say why, and asks the native side afresh for what it shows. Once
// per finished load, so that a page that takes the process down as it loads is not loaded for ever. The loads wait
// until every view of the shared process has been told, so that they start one new process together.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  const bool unasked = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
  const bool again = unasked && !e->reloaded_after_crash && e->page_requested;
  const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  log::warn(kWindowTarget, again ? "web process ended: page loaded again" : "web process ended",
            {{"label", e->config.label},
             {"reason", memory                                 ? "memory limit"
                        : reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                               : "ended by the program"}});
  if (unasked) {
    CloseRequest unused;
    fire_window_event(e, WindowEvent::page_ended(), unused);
  }
  if (!again) return FALSE;
  e->reloaded_after_crash = true;
  if (!e->ended_mark) {
    const std::string mark = page_ended_script(memory);
    e->ended_mark = webkit_user_script_new(mark.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(e->content, e->ended_mark);
  }
  e->reload_waiting = true;
  auto* impl = e->impl;
  if (!impl->reload_source) impl->reload_source = g_idle_add(load_ended_pages, impl);
  return FALSE;
}

void set_icon(GtkWidget* window, std::span<const std::uint8_t> rgba) {
  if (rgba.size() != static_cast<size_t>(context::kDefaultIconSize * context::kDefaultIconSize * 4)) return;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, context::kDefaultIconSize,
                               context::kDefaultIconSize, context::kDefaultIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
  g_object_unref(pixbuf);
}

// A window the user may not resize is held at its size by equal smallest and largest size hints. GTK's own fixed
// windows would take the web view's natural size, which is the page's laid-out size, so they never become smaller
// than the page was; the hints take every size asked for.
void hold_size(GtkWidget* window, int width, int height) {
  GdkGeometry geo{};
  geo.min_width = geo.max_width = width;
  geo.min_height = geo.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geo,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// The shell's callers speak physical pixels, as the window queries answer; GTK places and sizes windows in its
// logical pixels, which are the physical ones divided by the window's scale. A size is rounded up so that what was
// asked for fits; a position to the nearest pixel.
int logical_extent(GtkWidget* window, double physical) {
  const int scale = std::max(gtk_widget_get_scale_factor(window), 1);
  return static_cast<int>(std::ceil(physical / scale));
}

int logical_coordinate(GtkWidget* window, double physical) {
  const int scale = std::max(gtk_widget_get_scale_factor(window), 1);
  return static_cast<int>(std::lround(physical / scale));
}

// A size or place asked for is fitted into the work area of the monitor the window would then be on.
void apply_size(GtkWindowEntry& e, double width, double height) {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(e.window), &x, &y);
  const WindowBox box =
      fit_request(e.window, {x, y, logical_extent(e.window, width), logical_extent(e.window, height)});
  if (!e.config.resizable) hold_size(e.window, box.width, box.height);
  gtk_window_resize(GTK_WINDOW(e.window), box.width, box.height);
}

// Only the place's own corner is kept inside the work area: a window moved and then resized (a popup placed for its
// new size) would otherwise be pushed aside by the size it still has.
void apply_position(GtkWindowEntry& e, double x, double y) {
  const WindowBox box = fit_request(e.window, {logical_coordinate(e.window, x), logical_coordinate(e.window, y), 1, 1});
  gtk_window_move(GTK_WINDOW(e.window), box.x, box.y);
}

// Drops of local files: the view's own drag handling never sees a URI list (it would open the file in place of the
// page). The handlers run before the view's class handlers and stop the emission for URI lists only.
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* ctx) {
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!offers_uri_list(ctx)) return FALSE;
  g_signal_stop_emission_by_name(view, "drag-motion");
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!offers_uri_list(ctx)) return FALSE;
  g_signal_stop_emission_by_name(view, "drag-drop");
  gtk_drag_get_data(view, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* ctx, guint, gpointer) {
  if (offers_uri_list(ctx)) g_signal_stop_emission_by_name(view, "drag-leave");
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                           gpointer user) {
  if (gtk_selection_data_get_target(data) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  auto* e = static_cast<GtkWindowEntry*>(user);
  const gint length = gtk_selection_data_get_length(data);
  const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
  std::vector<std::string> paths;
  if (bytes != nullptr && length > 0)
    paths = local_paths_from_uri_list(std::string_view(bytes, static_cast<std::size_t>(length)));
  gtk_drag_finish(ctx, paths.empty() ? FALSE : TRUE, FALSE, time);
  if (paths.empty()) return;
  nlohmann::ordered_json payload = {{"paths", paths}};
  e->impl->self->emit_to(e->config.label, context::kWindowFileDropEvent, std::move(payload));
}

// Permission requests of a page, answered at once and never with a prompt: an audio-only capture request (the
// microphone) of a page whose origin was allowed, granted; everything else, denied. Only allow_microphone fills the
// set, and only with the application's own origin, so a page of any other origin never matches.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  bool grant = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media)) {
      const char* uri = webkit_web_view_get_uri(view);
      const auto origin = trusted_app_origin(uri ? uri : "");
      grant = origin && e->impl->microphone_origins.contains(*origin);
    }
  }
  if (grant) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  log::debug(kWindowTarget, "permission request answered",
             {{"label", e->config.label}, {"granted", grant ? "true" : "false"}});
  return TRUE;
}

// The window cut to the rectangles its page marked, or made whole again (no rectangles, or a composited screen).
void apply_shape(GtkWindowEntry& e, const std::vector<ShapeRect>& rects) {
  gtk_widget_realize(e.window);
  GdkWindow* gw = gtk_widget_get_window(e.window);
  if (!gw) return;
  if (rects.empty() || e.impl->composited) {
    gdk_window_shape_combine_region(gw, nullptr, 0, 0);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : rects) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gdk_window_shape_combine_region(gw, region, 0, 0);
  cairo_region_destroy(region);
}

// The screen script's posts: every one is answered with whether the screen is composited.
gboolean on_screen_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto message = read_screen_message(text, e->impl->frame_key);
    g_free(text);
    if (!message) {
      log::debug(kWindowTarget, "screen message refused",
                 {{"label", e->config.label}, {"error", message.error().text()}});
    } else if (!message->hello && e->window) {
      apply_shape(*e, message->rects);
      log::debug(kWindowTarget, "window shaped",
                 {{"label", e->config.label}, {"rects", std::to_string(message->rects.size())}});
    }
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), e->impl->composited ? "true" : "false");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_composited_changed(GdkScreen* screen, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->composited = gdk_screen_is_composited(screen);
  log::info(kWindowTarget, "screen composited", {{"composited", impl->composited ? "true" : "false"}});
  const std::string script = screen_state_script(impl->composited);
  for (auto& [label, e] : impl->windows) {
    if (!e->window || !e->config.transparent) continue;
    if (impl->composited) apply_shape(*e, {});
    webkit_web_view_evaluate_javascript(e->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// A script the window's pages get at document start (top frame only), and the handler its posts go to: on_message
// answers each with the window entry.
void add_page_script(GtkWindowEntry& e, const std::string& script, std::string_view handler, GCallback on_message) {
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(e.content, user_script);
  webkit_user_script_unref(user_script);
  const std::string name(handler);
  g_signal_connect(e.content, ("script-message-with-reply-received::" + name).c_str(), on_message, &e);
  webkit_user_content_manager_register_script_message_handler_with_reply(e.content, name.c_str(), nullptr);
}

// related: the view whose web process the new one shares (null for the first).
std::unique_ptr<GtkWindowEntry> create_window(GtkShell::Impl* impl, const context::WindowConfig& cfg,
                                              std::span<const std::uint8_t> icon, WebKitWebView* related) {
  auto e = std::make_unique<GtkWindowEntry>();
  e->config = cfg;
  e->impl = impl;

  e->content = webkit_user_content_manager_new();
  add_page_script(*e, bridge_script(impl->frame_key), kMessageHandler, G_CALLBACK(on_script_message));
  if (impl->e2e_lines) {
    WebKitUserScript* on = webkit_user_script_new("window.__TOVIK_E2E__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(e->content, on);
    webkit_user_script_unref(on);
  }

  // A related view takes its web context (and web process) from the view it is related to; WebKit refuses both.
  // The settings go in at construction: settings changed on a related view afterwards can leave its page unloaded.
  e->view =
      related
          ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", e->content, "related-view",
                                         related, "settings", impl->view_settings, nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context, "user-content-manager",
                                         e->content, "settings", impl->view_settings, nullptr));
  e->events = std::make_shared<PageEvents>(e->view);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  e->window = win;
  gtk_window_set_role(GTK_WINDOW(win), cfg.label.c_str());
  gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), cfg.always_on_top);
  e->always_on_top = cfg.always_on_top;
  gtk_window_set_keep_below(GTK_WINDOW(win), cfg.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), cfg.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), cfg.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), cfg.focus);
  gtk_window_set_accept_focus(GTK_WINDOW(win), cfg.focusable);
  gtk_window_set_deletable(GTK_WINDOW(win), cfg.closable);
  // Its size, smallest size and place, fitted to the monitor it comes up on.
  fit_new_window(*e);
  if (!cfg.resizable) {
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(win), &width, &height);
    hold_size(win, width, height);
  }
  if (cfg.transparent) {
    add_page_script(*e, screen_script(impl->frame_key), kScreenHandler, G_CALLBACK(on_screen_message));
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(e->view, &clear);
  }
  if (cfg.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (cfg.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  set_icon(win, icon);

  gtk_container_add(GTK_CONTAINER(win), framed_content(*e));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), e.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), e.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), e.get());
  g_signal_connect(win, "show", G_CALLBACK(on_shown), e.get());
  g_signal_connect(win, "hide", G_CALLBACK(on_hidden), e.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroyed), e.get());
  g_signal_connect(e->view, "load-changed", G_CALLBACK(on_load_changed), e.get());
  g_signal_connect(e->view, "permission-request", G_CALLBACK(on_permission_request), e.get());
  g_signal_connect(e->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), e.get());
  follow_context_menu(e->view, &e->config.label);
  if (cfg.drag_drop_enabled) {
    g_signal_connect(e->view, "drag-motion", G_CALLBACK(on_drag_motion), e.get());
    g_signal_connect(e->view, "drag-drop", G_CALLBACK(on_drag_drop), e.get());
    g_signal_connect(e->view, "drag-leave", G_CALLBACK(on_drag_leave), e.get());
    g_signal_connect(e->view, "drag-data-received", G_CALLBACK(on_drag_data_received), e.get());
  }

  // A window shown at creation, and every window when none is, loads at once; the others wait for the lead.
  if (cfg.visible || impl->lead.empty()) load_page(*e);
  gtk_widget_show(GTK_WIDGET(e->view));
  return e;
}

// The web context, with WebKit's own memory pressure settings. A look every 2 s that acted from 70 MB (so, after
// any long answer, on every look from then on, dropping the engine's caches each time) gave back nothing that showed
// in the web process's anonymous memory 10 s after a session closed, in turn with these settings over two rounds
// ((a) +129-134 MiB against +134-139 MiB, (b) +50-60 MiB against +47-60 MiB): what the process keeps then is the
// page's script heap, which a page that has gone idle does not collect, and the allocator's free pages (its strict
// level returns those, but throws the page's compiled code away on every look while above it).
WebKitWebContext* new_web_context() { return WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, nullptr)); }

}  // namespace

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkShell::~GtkShell() {
  if (impl_->waiting_pages_source) g_source_remove(impl_->waiting_pages_source);
  if (impl_->reload_source) g_source_remove(impl_->reload_source);
  if (impl_->release_source) g_source_remove(impl_->release_source);
  if (impl_->composited_handler) g_signal_handler_disconnect(gdk_screen_get_default(), impl_->composited_handler);
  for (auto& [label, e] : impl_->windows) {
    if (e->window) gtk_widget_destroy(e->window);
    if (e->ended_mark) webkit_user_script_unref(e->ended_mark);
    if (e->content) g_object_unref(e->content);
  }
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->view_settings) g_object_unref(impl_->view_settings);
}

Result<std::unique_ptr<GtkShell>> GtkShell::build(const context::ApplicationContext& ctx, ShellHooks hooks) {
  gdk_set_allowed_backends("x11");
  // One name however the program was started (the Debian package's "tovik" link, the per-user "Tovik"): WebKit
  // keeps the page's stored data in a folder named after it.
  g_set_prgname(kProgramName);
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to open the display (X11)");

  auto impl = std::make_unique<Impl>();
  impl->hooks = std::move(hooks);
  impl->assets = ctx.assets;
  impl->authority = ctx.authority;
  register_core_commands(impl->hooks.plugins);
  // The bridge's key: 16 bytes from the system's generator. Asking the cryptographic library for them set it up whole
  // at start (its configuration, providers and generator: about 3.4 MiB of its pages and its heap), for nothing else.
  auto key = core::random_hex(16);
  if (!key) return fail("no random bytes for the page bridge: {}", key.error().text());
  impl->frame_key = std::move(*key);
  impl->csp_policy = ctx.config.security.csp;
  impl->asset_scope = ctx.config.security.asset_protocol_scope;
  impl->main_thread = std::this_thread::get_id();
  const char* e2e = std::getenv(kE2eLinesVariable);
  impl->e2e_lines = e2e != nullptr && std::string_view(e2e) == "1";
  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  Impl* im = shell->impl_.get();
  GdkScreen* screen = gdk_screen_get_default();
  im->composited = gdk_screen_is_composited(screen);
  im->composited_handler = g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), im);
  log::info(kWindowTarget, "screen composited", {{"composited", im->composited ? "true" : "false"}});

  im->web_context = new_web_context();
  im->memory_release = use_web_extensions(im->web_context);
  im->view_settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(im->view_settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(im->view_settings, FALSE);
  webkit_settings_set_enable_developer_extras(im->view_settings, FALSE);
  // getUserMedia for dictation; every capture request still passes on_permission_request.
  webkit_settings_set_enable_media_stream(im->view_settings, TRUE);
  // The pages draw on the CPU, without compositing. They hold nothing that needs the GPU (no video, no WebGL, no 3-D
  // transforms), and compositing costs each web process its own GL context and the painter's GPU caches, over
  // 100 MiB with a software GL.
  webkit_settings_set_hardware_acceleration_policy(im->view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The views scroll smoothly only while the desktop animates: a reader who turned animations off gets no motion
  // from the page's style (prefers-reduced-motion) and none from the engine's own scrolling either.
  if (GtkSettings* toolkit = gtk_settings_get_default())
    follow_animations_setting(G_OBJECT(toolkit), kAnimationsSetting, G_OBJECT(im->view_settings),
                              kSmoothScrollingSetting);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(im->web_context, scheme.c_str(), on_app_scheme, im, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(im->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Files from disk for the page, whatever the configuration's enable flag says; the scope decides.
  std::string asset_scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(im->web_context, asset_scheme.c_str(), on_asset_scheme, im, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.c_str());

  // One web process for all the views: the first window's view is created first, and every later one is its
  // related view.
  for (const auto& cfg : ctx.config.app.windows) {
    if (cfg.create && cfg.visible) {
      im->lead = cfg.label;
      break;
    }
  }
  WebKitWebView* first_view = nullptr;
  for (const auto& cfg : ctx.config.app.windows) {
    if (!cfg.create) continue;
    {
      std::lock_guard lock(im->visible_mutex);
      im->visible[cfg.label] = false;
    }
    auto entry = create_window(im, cfg, ctx.default_window_icon, first_view);
    if (!first_view) {
      first_view = entry->view;
      im->first_view = cfg.label;
    }
    im->windows[cfg.label] = std::move(entry);
  }
  if (im->hooks.setup) {
    if (auto r = im->hooks.setup(*shell); !r) return fail(std::move(r.error()).context("setup"));
  }
  // The windows shown at start come up once the setup has given them their frames: a window mapped with the
  // desktop's frame that the setup then takes off would be fitted to the work area frame included, and stay short
  // by the frame's title bar once the frame is gone. A window the setup showed or hid itself is left as it is.
  for (const auto& cfg : ctx.config.app.windows) {
    if (!cfg.create || !cfg.visible) continue;
    GtkWindowEntry& e = *im->windows[cfg.label];
    if (e.window && !e.shown_or_hidden) gtk_widget_show(e.window);
  }
  return shell;
}

int GtkShell::run() {
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return impl_->exit_code.load();
}

bool GtkShell::restart_requested() const { return impl_->restart.load(); }

bool GtkShell::has_window(std::string_view label) const { return impl_->exists(label); }

Result<void> GtkShell::show(std::string_view label) {
  return impl_->window_op(label, [](GtkWindowEntry& e) {
    e.shown_or_hidden = true;
    gtk_widget_show(e.window);
  });
}

Result<void> GtkShell::hide(std::string_view label) {
  return impl_->window_op(label, [](GtkWindowEntry& e) {
    e.shown_or_hidden = true;
    gtk_widget_hide(e.window);
  });
}

Result<void> GtkShell::set_focus(std::string_view label) {
  return impl_->window_op(label, [](GtkWindowEntry& e) {
    e.shown_or_hidden = true;
    gtk_window_present(GTK_WINDOW(e.window));
    gtk_widget_grab_focus(GTK_WIDGET(e.view));
  });
}

Result<void> GtkShell::unminimize(std::string_view label) {
  return impl_->window_op(label, [](GtkWindowEntry& e) { gtk_window_deiconify(GTK_WINDOW(e.window)); });
}

Result<void> GtkShell::set_size(std::string_view label, Size size) {
  return impl_->window_op(label, [size](GtkWindowEntry& e) { apply_size(e, size.width, size.height); });
}

Result<void> GtkShell::set_position(std::string_view label, Position pos) {
  return impl_->window_op(label, [pos](GtkWindowEntry& e) { apply_position(e, pos.x, pos.y); });
}

Result<void> GtkShell::set_decorations(std::string_view label, bool on) {
  return impl_->window_op(label, [on](GtkWindowEntry& e) { gtk_window_set_decorated(GTK_WINDOW(e.window), on); });
}

Result<bool> GtkShell::is_visible(std::string_view label) const {
  std::lock_guard lock(impl_->visible_mutex);
  auto it = impl_->visible.find(label);
  if (it == impl_->visible.end()) return fail("window not found: {}", std::string(label));
  return it->second;
}

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(impl_->visible_mutex);
  std::vector<std::string> out;
  for (const auto& [label, shown] : impl_->visible) out.push_back(label);
  return out;
}

Result<void> GtkShell::set_window_toggle(std::string_view label, WindowToggle what, bool on) {
  return impl_->window_op(label, [what, on](GtkWindowEntry& e) {
    GtkWindow* w = GTK_WINDOW(e.window);
    switch (what) {
      case WindowToggle::AlwaysOnTop:
        gtk_window_set_keep_above(w, on);
        e.always_on_top = on;
        break;
      case WindowToggle::IgnoreCursorEvents: {
        // An empty input shape lets every pointer event through to what lies below.
        gtk_widget_realize(e.window);
        GdkWindow* gw = gtk_widget_get_window(e.window);
        if (!gw) break;
        if (on) {
          cairo_region_t* nothing = cairo_region_create();
          gdk_window_input_shape_combine_region(gw, nothing, 0, 0);
          cairo_region_destroy(nothing);
        } else {
          gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
        }
        break;
      }
      case WindowToggle::Fullscreen:
        on ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w);
        break;
      case WindowToggle::Maximized:
        on ? gtk_window_maximize(w) : gtk_window_unmaximize(w);
        break;
      case WindowToggle::Minimized:
        on ? gtk_window_iconify(w) : gtk_window_deiconify(w);
        break;
    }
  });
}

Result<void> GtkShell::close_window(std::string_view label) {
  return impl_->window_op(label, [this](GtkWindowEntry& e) {
    CloseRequest req;
    fire_window_event(&e, WindowEvent::close_requested(), req);
    if (req.prevented()) return;
    // Destroyed from the loop, not from inside a call the window's own page may be waiting on.
    post_main([this, l = e.config.label] {
      if (auto* live = impl_->entry(l)) gtk_widget_destroy(live->window);
    });
  });
}

Result<void> GtkShell::start_dragging(std::string_view label) {
  return impl_->window_op(label, [](GtkWindowEntry& e) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(e.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(e.window), 1, x, y, gtk_get_current_event_time());
  });
}

Result<WindowState> GtkShell::window_state(std::string_view label) const {
  if (!on_main_thread()) return fail("window queries run on the main thread");
  const GtkWindowEntry* e = impl_->entry(label);
  if (!e) return fail("window not found: {}", std::string(label));
  GtkWindow* w = GTK_WINDOW(e->window);
  WindowState s;
  const double scale = gtk_widget_get_scale_factor(e->window);
  s.scale_factor = scale;
  if (const char* title = gtk_window_get_title(w)) s.title = title;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  s.inner_position = s.outer_position = {x * scale, y * scale};
  s.inner_size = s.outer_size = {width * scale, height * scale};
  GdkWindow* gw = gtk_widget_get_window(e->window);
  if (gw && gtk_widget_get_mapped(e->window)) {
    gdk_window_get_origin(gw, &x, &y);
    s.inner_position = {x * scale, y * scale};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    s.outer_position = {frame.x * scale, frame.y * scale};
    s.outer_size = {frame.width * scale, frame.height * scale};
    const GdkWindowState st = gdk_window_get_state(gw);
    s.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    s.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  }
  s.focused = gtk_window_is_active(w);
  s.decorated = gtk_window_get_decorated(w);
  s.resizable = e->config.resizable;
  s.maximizable = e->config.maximizable;
  s.minimizable = e->config.minimizable;
  s.closable = gtk_window_get_deletable(w);
  s.visible = gtk_widget_get_visible(e->window);
  s.enabled = gtk_widget_get_sensitive(e->window);
  s.always_on_top = e->always_on_top;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
               nullptr);
  s.dark_theme = prefer_dark || (theme && g_str_has_suffix(theme, "-dark"));
  g_free(theme);
  return s;
}

Result<std::vector<MonitorInfo>> GtkShell::monitors() const {
  if (!on_main_thread()) return fail("window queries run on the main thread");
  GdkDisplay* display = gdk_display_get_default();
  std::vector<MonitorInfo> out;
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geo{}, work{};
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    MonitorInfo info;
    const double scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    info.name = model ? model : fmt::format("monitor {}", i);
    info.position = {geo.x * scale, geo.y * scale};
    info.size = {geo.width * scale, geo.height * scale};
    info.work_position = {work.x * scale, work.y * scale};
    info.work_size = {work.width * scale, work.height * scale};
    info.scale_factor = scale;
    info.primary = primary ? m == primary : i == 0;
    out.push_back(std::move(info));
  }
  return out;
}

Result<Position> GtkShell::cursor_position() const {
  if (!on_main_thread()) return fail("window queries run on the main thread");
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  const double scale = m ? gdk_monitor_get_scale_factor(m) : 1;
  return Position{x * scale, y * scale};
}

void GtkShell::emit(std::string_view event, nlohmann::ordered_json payload) {
  auto scripts = std::make_shared<const std::vector<std::string>>(event_scripts(event, std::move(payload)));
  post_main([this, name = std::string(event), scripts = std::move(scripts)] {
    for (const auto& label : listeners().windows_for(name)) impl_->deliver(label, scripts);
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, nlohmann::ordered_json payload) {
  auto scripts = std::make_shared<const std::vector<std::string>>(event_scripts(event, std::move(payload)));
  post_main([this, l = std::string(label), name = std::string(event), scripts = std::move(scripts)] {
    if (listeners().listening(l, name)) impl_->deliver(l, scripts);
  });
}

namespace {
// A script that threw or could not run is logged with its window; nothing waits for its value.
void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> label(static_cast<std::string*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (!error) return;
  log::warn(kWindowTarget, "script failed", {{"label", *label}, {"error", std::string(error->message)}});
  g_error_free(error);
}
}  // namespace

Result<void> GtkShell::eval_script(std::string_view label, std::string script) {
  return impl_->window_op(label, [script = std::move(script)](GtkWindowEntry& e) {
    webkit_web_view_evaluate_javascript(e.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_script_done, new std::string(e.config.label));
  });
}

Result<void> GtkShell::set_window_icon(std::string_view label, std::vector<IconImage> images) {
  return impl_->window_op(label, [images = std::move(images)](GtkWindowEntry& e) {
    GList* list = nullptr;
    for (const auto& img : images) {
      if (img.width == 0 || img.height == 0 || img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4)
        continue;
      GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
      list =
          g_list_append(list, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                                        static_cast<int>(img.height), static_cast<int>(img.width * 4)));
      g_bytes_unref(bytes);
    }
    if (list) gtk_window_set_icon_list(GTK_WINDOW(e.window), list);
    g_list_free_full(list, g_object_unref);
  });
}

Result<bool> GtkShell::create_tray_icon(TrayIconSpec spec) {
  if (!on_main_thread()) return fail("the tray icon is created on the main thread");
  std::string id = spec.id;
  auto icon = TRY(GtkTrayIcon::create(*this, std::move(spec)));
  const bool shown = icon->shown();
  impl_->trays[id] = std::move(icon);
  return shown;
}

bool GtkShell::has_tray_icon(std::string_view id) const {
  // Icons are made once at start-up and never removed, so a look from another thread reads a settled map.
  return impl_->trays.contains(id);
}

Result<void> GtkShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  if (!impl_->trays.contains(id)) return fail("tray icon not found: {}", std::string(id));
  auto apply = [this, id = std::string(id), tooltip = std::move(tooltip)]() mutable {
    if (auto it = impl_->trays.find(id); it != impl_->trays.end()) it->second->set_tooltip(std::move(tooltip));
  };
  if (on_main_thread()) apply();
  else post_main(std::move(apply));
  return {};
}

std::uint32_t GtkShell::small_icon_size() const {
  int w = 16, h = 16;
  if (!gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &w, &h)) return 16;
  return static_cast<std::uint32_t>(std::max(w, h));
}

Result<std::string> GtkShell::web_view_url(std::string_view label) const {
  auto* e = impl_->entry(label);
  if (!e) return fail("window not found: {}", std::string(label));
  const char* uri = webkit_web_view_get_uri(e->view);
  return std::string(uri ? uri : "");
}

Result<void> GtkShell::allow_microphone(std::string origin) {
  impl_->microphone_origins.insert(std::move(origin));
  return {};
}

// The CLIPBOARD selection, as an ordinary copy. X11 has no notion of a clipboard held by another client: taking
// the selection always succeeds, so the "held by another party" answer never comes from here. A running clipboard
// manager is asked to keep the text once we exit.
Result<void> GtkShell::write_clipboard(std::string text) {
  constexpr std::string_view kPlaceFailed =
      "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
  if (!on_main_thread()) {
    post_main([this, text = std::move(text)]() mutable { (void)write_clipboard(std::move(text)); });
    return {};
  }
  GdkDisplay* display = gdk_display_get_default();
  GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (!clipboard) return fail(std::string(kPlaceFailed));
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

void GtkShell::release_page_memory(std::chrono::milliseconds after) {
  if (!impl_->memory_release) return;
  if (!on_main_thread()) {
    post_main([this, after] { release_page_memory(after); });
    return;
  }
  // One release at a time, run no sooner than any ask wants: an ask that comes while one is due and wants it later
  // (what it waits for is dropped later) moves it; one that wants it sooner is covered by it.
  const auto delay = std::max<std::chrono::milliseconds::rep>(after.count(), 0);
  const gint64 due_at = g_get_monotonic_time() + delay * 1000;
  if (impl_->release_source) {
    if (due_at <= impl_->release_due_at) return;
    g_source_remove(impl_->release_source);
  }
  impl_->release_due_at = due_at;
  impl_->release_source = g_timeout_add(static_cast<guint>(delay), release_when_due, impl_.get());
}

void GtkShell::post_main(std::function<void()> job) { post_to_loop(std::move(job)); }

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkShell::exit(int code) {
  impl_->exit_code = code;
  post_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::restart() {
  impl_->restart = true;
  exit(0);
}

}  // namespace tovik::shell
