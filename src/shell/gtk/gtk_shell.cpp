#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/known_folders.h"
#include "shell/asset_scope.h"
#include "shell/bridge_script.h"
#include "shell/core_commands.h"
#include "shell/gtk/tray_icon.h"
#include "shell/origin.h"

namespace tovik::shell {

struct GtkWindowEntry {
  context::WindowConfig config;
  GtkWidget* window = nullptr;  // null once the window is destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkShell::Impl* impl = nullptr;
  bool always_on_top = false;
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
  WebKitWebContext* web_context = nullptr;
  // Fixed after build: windows by label. Entries are read on the main thread only.
  std::map<std::string, std::unique_ptr<GtkWindowEntry>, std::less<>> windows;

  // The windows that exist (not destroyed) and whether each is shown; safe from any thread.
  mutable std::mutex visible_mutex;
  std::map<std::string, bool, std::less<>> visible;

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

  // Evaluates script in the window's page (main thread only).
  void run_script(std::string_view label, const std::string& script) {
    if (auto* e = entry(label))
      webkit_web_view_evaluate_javascript(e->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }
};

namespace {

struct PostedJob {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* job = static_cast<PostedJob*>(data);
  job->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedJob*>(data); }

std::string origin_of(const char* uri) {
  if (!uri) return {};
  std::string_view u(uri);
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = u.find_first_of("/?#", scheme_end + 3);
  return std::string(u.substr(0, host_end));
}

// Answers one page call on the main thread.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~PageReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(js_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  auto* impl = entry->impl;
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value));

  auto answer_on_main = [impl, page_reply](std::string text) {
    if (std::this_thread::get_id() == impl->main_thread) {
      page_reply->send(text);
    } else {
      impl->self->post_main([page_reply, text = std::move(text)] { page_reply->send(text); });
    }
  };

  std::optional<PostedCall> call;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    call = read_posted_call(raw, impl->frame_key);
    g_free(raw);
  }
  if (!call) {
    std::string err = "invalid invoke message";
    answer_on_main(answer_text(nullptr, &err));
    return TRUE;
  }
  Invocation inv;
  inv.window = entry->config.label;
  inv.origin = origin_of(webkit_web_view_get_uri(entry->view));
  inv.top_frame = call->top_frame;
  inv.command = std::move(call->command);
  inv.args = std::move(call->args);

  Responder responder([answer_on_main](Result<nlohmann::ordered_json> r) {
    if (r) answer_on_main(answer_text(&*r, nullptr));
    else {
      std::string err = r.error().text();
      answer_on_main(answer_text(nullptr, &err));
    }
  });
  route_invocation(*impl->self, impl->authority, impl->hooks.plugins, impl->hooks.dispatcher, std::move(inv),
                   std::move(responder));
  return TRUE;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<context::ServedAsset> asset;
  if (impl->assets) asset = impl->assets->get(path ? path : "/");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* held = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  std::optional<std::string> csp = asset->csp;
  if (!csp && impl->csp_policy && asset->mime_type == "text/html")
    csp = context::csp_with_hashes(*impl->csp_policy, asset->csp_hashes);
  if (csp) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

// Local files for the page, inside the configured scope only. The home folder is read at each request.
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* url_path = webkit_uri_scheme_request_get_path(request);
  const std::string file = asset_request_file(url_path ? url_path : "");
  auto home = platform::home_dir();
  auto allowed = scoped_asset_path(file, home ? *home : std::filesystem::path(), impl->asset_scope);
  if (!allowed) {
    log::error("vantor_tovik_lib::shell::asset_protocol", "asset request refused",
               {{"path", file}, {"error", allowed.error()}});
    finish_with_status(request, 403, "Forbidden");
    return;
  }
  GFile* gfile = g_file_new_for_path(allowed->c_str());
  GFileInputStream* in = g_file_read(gfile, nullptr, nullptr);
  GFileInfo* info = in ? g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr) : nullptr;
  g_object_unref(gfile);
  if (!in || !info) {
    if (info) g_object_unref(info);
    if (in) g_object_unref(in);
    finish_with_status(request, 404, "Not Found");
    return;
  }
  const goffset size = g_file_info_get_size(info);
  g_object_unref(info);
  gchar* type = g_content_type_guess(allowed->c_str(), nullptr, 0, nullptr);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(in), size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const char* content_type = mime ? mime : "application/octet-stream";
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // Our own page may read the file with fetch() too, not only show it; no other origin may.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_free(mime);
  g_free(type);
  g_object_unref(response);
  g_object_unref(in);
}

void fire_window_event(GtkWindowEntry* entry, const WindowEvent& ev, CloseRequest& req) {
  auto* impl = entry->impl;
  if (impl->hooks.on_window_event) impl->hooks.on_window_event(*impl->self, entry->config.label, ev, req);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  CloseRequest req;
  fire_window_event(static_cast<GtkWindowEntry*>(data), WindowEvent::close_requested(), req);
  return req.prevented() ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  CloseRequest unused;
  fire_window_event(static_cast<GtkWindowEntry*>(data), WindowEvent::focus(true), unused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  CloseRequest unused;
  fire_window_event(static_cast<GtkWindowEntry*>(data), WindowEvent::focus(false), unused);
  return FALSE;
}

constexpr std::string_view kWindowTarget = "vantor_tovik_lib::shell::window";

void on_shown(GtkWidget*, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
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
  e->window = nullptr;
  e->view = nullptr;
  {
    std::lock_guard lock(e->impl->visible_mutex);
    if (auto it = e->impl->visible.find(e->config.label); it != e->impl->visible.end()) e->impl->visible.erase(it);
  }
  e->impl->self->listeners().forget_window(e->config.label);
  log::debug(kWindowTarget, "window destroyed", {{"label", e->config.label}});
}

// A new document in the window: the old page's subscriptions end with it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) e->impl->self->listeners().forget_window(e->config.label);
}

void set_icon(GtkWidget* window, std::span<const std::uint8_t> rgba) {
  if (rgba.size() != static_cast<size_t>(context::kDefaultIconSize * context::kDefaultIconSize * 4)) return;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, context::kDefaultIconSize,
                               context::kDefaultIconSize, context::kDefaultIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
  g_object_unref(pixbuf);
}

void apply_size(GtkWindowEntry& e, double width, double height) {
  int w = static_cast<int>(width), h = static_cast<int>(height);
  if (!e.config.resizable) gtk_widget_set_size_request(GTK_WIDGET(e.view), w, h);
  gtk_window_resize(GTK_WINDOW(e.window), w, h);
}

std::unique_ptr<GtkWindowEntry> create_window(GtkShell::Impl* impl, const context::WindowConfig& cfg,
                                              std::span<const std::uint8_t> icon) {
  auto e = std::make_unique<GtkWindowEntry>();
  e->config = cfg;
  e->impl = impl;

  e->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(impl->frame_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(e->content, script);
  webkit_user_script_unref(script);
  std::string handler(kMessageHandler);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(e->content, signal.c_str(), G_CALLBACK(on_script_message), e.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(e->content, handler.c_str(), nullptr);

  e->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context, "user-content-manager",
                                         e->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(e->view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  e->window = win;
  gtk_window_set_role(GTK_WINDOW(win), cfg.label.c_str());
  gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorations);
  gtk_window_set_resizable(GTK_WINDOW(win), cfg.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(win), cfg.always_on_top);
  e->always_on_top = cfg.always_on_top;
  gtk_window_set_keep_below(GTK_WINDOW(win), cfg.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), cfg.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), cfg.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), cfg.focus);
  gtk_window_set_accept_focus(GTK_WINDOW(win), cfg.focusable);
  gtk_window_set_deletable(GTK_WINDOW(win), cfg.closable);
  if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (cfg.x && cfg.y) gtk_window_move(GTK_WINDOW(win), static_cast<int>(*cfg.x), static_cast<int>(*cfg.y));
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  if (!cfg.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(e->view), static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  if (cfg.min_width || cfg.min_height || cfg.max_width || cfg.max_height) {
    GdkGeometry geo{};
    int mask = 0;
    if (cfg.min_width || cfg.min_height) {
      geo.min_width = static_cast<int>(cfg.min_width.value_or(0));
      geo.min_height = static_cast<int>(cfg.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (cfg.max_width || cfg.max_height) {
      geo.max_width = static_cast<int>(cfg.max_width.value_or(G_MAXSHORT));
      geo.max_height = static_cast<int>(cfg.max_height.value_or(G_MAXSHORT));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, static_cast<GdkWindowHints>(mask));
  }
  if (cfg.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(e->view, &clear);
  }
  if (cfg.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (cfg.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  set_icon(win, icon);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(e->view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), e.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), e.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), e.get());
  g_signal_connect(win, "show", G_CALLBACK(on_shown), e.get());
  g_signal_connect(win, "hide", G_CALLBACK(on_hidden), e.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroyed), e.get());
  g_signal_connect(e->view, "load-changed", G_CALLBACK(on_load_changed), e.get());

  webkit_web_view_load_uri(e->view, app_url(cfg.url).c_str());
  gtk_widget_show(GTK_WIDGET(e->view));
  return e;
}

}  // namespace

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkShell::~GtkShell() {
  for (auto& [label, e] : impl_->windows) {
    if (e->window) gtk_widget_destroy(e->window);
    if (e->content) g_object_unref(e->content);
  }
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

Result<std::unique_ptr<GtkShell>> GtkShell::build(const context::ApplicationContext& ctx, ShellHooks hooks) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to open the display (X11)");

  auto impl = std::make_unique<Impl>();
  impl->hooks = std::move(hooks);
  impl->assets = ctx.assets;
  impl->authority = ctx.authority;
  register_core_commands(impl->hooks.plugins);
  unsigned char key[16];
  if (RAND_bytes(key, sizeof key) != 1) return fail("no random bytes for the page bridge");
  for (unsigned char b : key) impl->frame_key += fmt::format("{:02x}", b);
  impl->csp_policy = ctx.config.security.csp;
  impl->asset_scope = ctx.config.security.asset_protocol_scope;
  impl->main_thread = std::this_thread::get_id();
  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  Impl* im = shell->impl_.get();

  im->web_context = webkit_web_context_new();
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

  for (const auto& cfg : ctx.config.app.windows) {
    if (!cfg.create) continue;
    {
      std::lock_guard lock(im->visible_mutex);
      im->visible[cfg.label] = false;
    }
    im->windows[cfg.label] = create_window(im, cfg, ctx.default_window_icon);
  }
  for (const auto& cfg : ctx.config.app.windows) {
    if (!cfg.create || !cfg.visible) continue;
    gtk_widget_show(im->windows[cfg.label]->window);
  }

  if (im->hooks.setup) {
    if (auto r = im->hooks.setup(*shell); !r) return fail(std::move(r.error()).context("setup"));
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
  return impl_->window_op(label, [](GtkWindowEntry& e) { gtk_widget_show(e.window); });
}

Result<void> GtkShell::hide(std::string_view label) {
  return impl_->window_op(label, [](GtkWindowEntry& e) { gtk_widget_hide(e.window); });
}

Result<void> GtkShell::set_focus(std::string_view label) {
  return impl_->window_op(label, [](GtkWindowEntry& e) {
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
  return impl_->window_op(label, [pos](GtkWindowEntry& e) {
    gtk_window_move(GTK_WINDOW(e.window), static_cast<int>(pos.x), static_cast<int>(pos.y));
  });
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
  s.resizable = gtk_window_get_resizable(w);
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
  std::string script = event_script(event, payload);
  post_main([this, name = std::string(event), script = std::move(script)] {
    for (const auto& label : listeners().windows_for(name)) impl_->run_script(label, script);
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, nlohmann::ordered_json payload) {
  std::string script = event_script(event, payload);
  post_main([this, l = std::string(label), name = std::string(event), script = std::move(script)] {
    if (listeners().listening(l, name)) impl_->run_script(l, script);
  });
}

Result<void> GtkShell::eval_script(std::string_view label, std::string script) {
  return impl_->window_op(label, [script = std::move(script)](GtkWindowEntry& e) {
    webkit_web_view_evaluate_javascript(e.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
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

void GtkShell::post_main(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedJob{std::move(job)}, free_posted);
}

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
