// The floor of the web-view benchmarks: a bare GTK 3 + WebKitGTK program doing the same work as the application
// plainly, and nothing else. Its views draw the way the application's do: on the CPU, without compositing
// (WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, given to each view at construction).
//
//   bench_bare_webview [<windows>]
//       Start-up and memory (bench/start_memory.py): one web context, a page served from a custom scheme, a script
//       message handler that replies; each window's page posts one message at once and prints the answer to the
//       console ("CONSOLE LOG bare answered: ... (/<n>)"), which WebKitGTK writes to standard output. windows: how
//       many windows, each shown with a page of its own (default 1); every window is a plain web view of its own.
//
//   bench_bare_webview --stream <core folder>
//       Answers (bench/answer_view.py): one window whose page holds a log ("#chat-log") and a message box, and
//       loads the same probe script as the application's page (bench/probe.js, or the file TOVIK_BENCH_PROBE_JS
//       names); once laid out, the page prints where its message box is ("bare at message-input <x> <y>"). It
//       starts the chat adapter of the core folder as the application does (`python -X utf8 -u -m
//       acp_adapter.entry` there, PYTHONPATH the folder), opens a session ("bare session <id>") and reads commands
//       from standard input, one a line:
//         prompt <text>   a new turn in the page with the text, the probe's answer window begun, the prompt sent;
//                         each agent_message_chunk update's text is appended to the turn's <pre> by one script
//                         evaluated in the page (the text sent once, as a JSON string literal); the prompt's result
//                         prints "bare turn-end <stop reason>"
//         clear           every turn taken out of the page ("bare cleared" once done)
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "probe_script.h"

namespace {

constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head>
<body><div id="root"></div><script>
window.webkit.messageHandlers.bare.postMessage(JSON.stringify({ cmd: "platform", args: {} })).then(
  (reply) => console.log("bare answered: " + JSON.parse(reply).ok + " (" + location.pathname + ")"),
  (e) => console.log("bare failed: " + e));
</script></body></html>)HTML";

// The streaming page: the probe first, a log that keeps its newest text in view (one scroll a frame), a message box.
constexpr const char* kStreamPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<script src="/bench-probe.js"></script>
<style>
html, body { margin: 0; height: 100%; }
body { display: flex; flex-direction: column; font: 14px sans-serif; }
#chat-log { flex: 1; overflow: auto; padding: 8px 16px; }
#chat-log pre { white-space: pre-wrap; font: inherit; margin: 0 0 16px; }
#message-input { height: 64px; margin: 8px 16px; }
</style></head>
<body><div id="chat-log"></div><textarea id="message-input"></textarea><script>
const log = document.getElementById("chat-log");
let pre = null;
let keeping = false;
window.bare = {
  turn(prompt) {
    const turn = document.createElement("div");
    const asked = document.createElement("p");
    asked.textContent = prompt;
    pre = document.createElement("pre");
    turn.append(asked, pre);
    log.append(turn);
    this.keep();
  },
  add(text) {
    pre.append(text);
    this.keep();
  },
  keep() {
    if (keeping) return;
    keeping = true;
    requestAnimationFrame(() => {
      keeping = false;
      log.scrollTop = log.scrollHeight;
    });
  },
  clear() {
    log.replaceChildren();
    pre = null;
  },
};
const box = document.getElementById("message-input");
box.focus();
requestAnimationFrame(() => {
  const r = box.getBoundingClientRect();
  console.log(`bare at message-input ${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`);
});
</script></body></html>)HTML";

std::string g_probe;  // the probe script, in --stream mode

void finish(WebKitURISchemeRequest* request, const char* data, gsize size, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  finish(request, kPage, std::char_traits<char>::length(kPage), "text/html");
}

void on_stream_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::strcmp(path, "/bench-probe.js") == 0)
    finish(request, g_probe.data(), g_probe.size(), "text/javascript");
  else finish(request, kStreamPage, std::char_traits<char>::length(kStreamPage), "text/html");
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

// The settings every view is made with: console messages to standard output, drawing as the application's views.
WebKitSettings* view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

GtkWidget* window_with(WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), "main");  // how a driver finds the window (as the application's)
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

int run_windows(int windows) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", on_scheme, nullptr, nullptr);
  WebKitSettings* settings = view_settings();
  for (int i = 0; i < windows; ++i) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    GtkWidget* window = window_with(view);
    if (i == 0) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    webkit_web_view_load_uri(view, ("bare://page/" + std::to_string(i)).c_str());
    gtk_widget_show_all(window);
  }
  gtk_main();
  return 0;
}

// --stream: the adapter, its session and the page.
struct Stream {
  WebKitWebView* view = nullptr;
  int adapter_in = -1;
  long next_id = 1;
  long initialize_id = 0;
  long session_new_id = 0;
  std::string session_id;
};

Stream g_stream;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(g_stream.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void send_request(long id, const char* method, nlohmann::json params) {
  nlohmann::json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  std::string line = msg.dump() + "\n";
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(g_stream.adapter_in, line.data() + at, line.size() - at);
    if (n <= 0) {
      std::fprintf(stderr, "bench_bare_webview: the adapter takes no input\n");
      std::exit(1);
    }
    at += static_cast<std::size_t>(n);
  }
}

void on_adapter_line(const char* data, gsize size) {
  auto msg = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!msg.is_object()) return;
  if (auto method = msg.find("method"); method != msg.end()) {
    if (*method != "session/update") return;
    const auto& update = msg["params"]["update"];
    if (update.value("sessionUpdate", "") != "agent_message_chunk") return;
    const auto& content = update["content"];
    if (content.value("type", "") != "text") return;
    eval("bare.add(" + content["text"].dump() + ")");
    return;
  }
  const long id = msg.value("id", 0L);
  if (id == g_stream.initialize_id) {
    g_stream.session_new_id = g_stream.next_id++;
    char* cwd = g_get_current_dir();
    send_request(g_stream.session_new_id, "session/new", {{"cwd", cwd}, {"mcpServers", nlohmann::json::array()}});
    g_free(cwd);
  } else if (id == g_stream.session_new_id) {
    g_stream.session_id = msg["result"].value("sessionId", "");
    say("bare session " + g_stream.session_id);
  } else if (auto result = msg.find("result"); result != msg.end() && result->is_object()) {
    say("bare turn-end " + result->value("stopReason", ""));
  } else {
    say("bare turn-error " + msg.dump());
  }
}

gboolean on_adapter_output(GIOChannel* channel, GIOCondition, gpointer) {
  while (true) {
    gchar* line = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, &error);
    if (status == G_IO_STATUS_NORMAL) {
      on_adapter_line(line, length);
      g_free(line);
      continue;
    }
    g_free(line);
    if (error) g_error_free(error);
    if (status == G_IO_STATUS_AGAIN) return TRUE;
    say("bare adapter ended");
    return FALSE;
  }
}

void on_cleared(GObject*, GAsyncResult*, gpointer) { say("bare cleared"); }

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
  while (true) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status != G_IO_STATUS_NORMAL) {
      g_free(line);
      if (status == G_IO_STATUS_AGAIN) return TRUE;
      gtk_main_quit();
      return FALSE;
    }
    std::string command(line, length);
    g_free(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    if (command.starts_with("prompt ")) {
      const std::string text = command.substr(7);
      const std::string literal = nlohmann::json(text).dump();
      eval("bare.turn(" + literal + "); window.__benchProbe.begin(" + literal + ");");
      nlohmann::json prompt = nlohmann::json::array({{{"type", "text"}, {"text", text}}});
      send_request(g_stream.next_id++, "session/prompt", {{"sessionId", g_stream.session_id}, {"prompt", prompt}});
    } else if (command == "clear") {
      static constexpr char kClear[] = "bare.clear()";
      webkit_web_view_evaluate_javascript(g_stream.view, kClear, -1, nullptr, nullptr, nullptr, on_cleared, nullptr);
    } else {
      std::fprintf(stderr, "bench_bare_webview: unknown command %s\n", command.c_str());
    }
  }
}

GIOChannel* reader(int fd) {
  GIOChannel* channel = g_io_channel_unix_new(fd);
  g_io_channel_set_encoding(channel, nullptr, nullptr);
  g_io_channel_set_flags(channel, static_cast<GIOFlags>(g_io_channel_get_flags(channel) | G_IO_FLAG_NONBLOCK), nullptr);
  return channel;
}

// The interpreter the application would pick for a core folder without its own environment: the first of
// "python" and "python3" on PATH.
std::string python() {
  for (const char* name : {"python", "python3"}) {
    if (gchar* found = g_find_program_in_path(name)) {
      std::string path(found);
      g_free(found);
      return path;
    }
  }
  std::fprintf(stderr, "bench_bare_webview: no python on PATH\n");
  std::exit(2);
}

int run_stream(const char* core) {
  g_probe = read_bench_probe("bench_bare_webview");
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", on_stream_scheme, nullptr, nullptr);
  WebKitSettings* settings = view_settings();
  g_stream.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  GtkWidget* window = window_with(g_stream.view);
  webkit_web_view_load_uri(g_stream.view, "bare://page/stream");
  gtk_widget_show_all(window);

  const std::string interpreter = python();
  gchar* argv[] = {const_cast<gchar*>(interpreter.c_str()),
                   const_cast<gchar*>("-X"),
                   const_cast<gchar*>("utf8"),
                   const_cast<gchar*>("-u"),
                   const_cast<gchar*>("-m"),
                   const_cast<gchar*>("acp_adapter.entry"),
                   nullptr};
  gchar** env = g_get_environ();
  const char* inherited = g_environ_getenv(env, "PYTHONPATH");
  const std::string path = inherited && *inherited ? std::string(core) + ":" + inherited : std::string(core);
  env = g_environ_setenv(env, "PYTHONPATH", path.c_str(), TRUE);
  env = g_environ_setenv(env, "PYTHONUNBUFFERED", "1", TRUE);
  env = g_environ_setenv(env, "PYTHONIOENCODING", "utf-8", TRUE);
  GPid pid = 0;
  int out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(core, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &g_stream.adapter_in, &out,
                                nullptr, &error)) {
    std::fprintf(stderr, "bench_bare_webview: cannot start the adapter: %s\n", error->message);
    return 1;
  }
  g_strfreev(env);
  g_io_add_watch(reader(out), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_adapter_output, nullptr);
  g_io_add_watch(reader(STDIN_FILENO), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_command, nullptr);
  g_stream.initialize_id = g_stream.next_id++;
  send_request(g_stream.initialize_id, "initialize",
               {{"protocolVersion", 1}, {"clientCapabilities", nlohmann::json::object()}});
  gtk_main();
  ::close(g_stream.adapter_in);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 2 && std::strcmp(argv[1], "--stream") == 0) return run_stream(argv[2]);
  return run_windows(argc > 1 ? std::atoi(argv[1]) : 1);
}
