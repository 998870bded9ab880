// The floor for start-up and memory: a bare GTK 3 + WebKitGTK program doing what the application does to answer
// its page's first command, and nothing else. One web context, a page served from a custom scheme, a script
// message handler that replies; each window's page posts one message at once and prints the answer to the
// console ("CONSOLE LOG bare answered: ... (/<n>)"), which WebKitGTK writes to standard output.
//
//   bench_bare_webview [<windows>]   windows: how many windows, each shown with a page of its own (default 1)
//
// Every window is a plain web view of its own, as a first program would make it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head>
<body><div id="root"></div><script>
window.webkit.messageHandlers.bare.postMessage(JSON.stringify({ cmd: "platform", args: {} })).then(
  (reply) => console.log("bare answered: " + JSON.parse(reply).ok + " (" + location.pathname + ")"),
  (e) => console.log("bare failed: " + e));
</script></body></html>)HTML";

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::char_traits<char>::length(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), R"({"ok":"linux"})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// The first window's first frame drawn after its page loaded, said once ("bare painted (/0)").
gboolean on_drawn(GtkWidget* view, cairo_t*, gpointer) {
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_drawn), nullptr);
  std::printf("bare painted (/0)\n");
  std::fflush(stdout);
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_drawn), nullptr);
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int windows = argc > 1 ? std::atoi(argv[1]) : 1;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", on_scheme, nullptr, nullptr);
  for (int i = 0; i < windows; ++i) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 760);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (i == 0) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    webkit_web_view_load_uri(view, ("bare://page/" + std::to_string(i)).c_str());
    gtk_widget_show_all(window);
  }
  gtk_main();
  return 0;
}
