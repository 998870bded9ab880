// The bridge's round trip (page -> native -> page) in the real web view, against a floor in the same program: a
// plain web view of the same drawing mode (no compositing) whose page posts the same calls to a bare WebKit
// script-message-with-reply handler that parses each call and answers its arguments. Every iteration runs the same
// batch on both, one after the other (each side first in every other iteration); the benchmark's time is ours, and
// its counters are "ours_ms", "floor_ms" (per batch) and "ratio". Run under a display, for example
// `xvfb-run -a build/bench/bench_bridge`.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "context/app_config.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using namespace tovik;

// The batch both pages run: n calls one after the other, or n at once; then "bench_done" with the time taken.
#define BENCH_BATCH                                                                              \
  "window.runBench = async (n, parallel) => {\n"                                                 \
  "  const t0 = performance.now();\n"                                                            \
  "  if (parallel) {\n"                                                                          \
  "    await Promise.all(Array.from({ length: n }, (_, i) => invoke(\"bench_echo\", { i })));\n" \
  "  } else {\n"                                                                                 \
  "    for (let i = 0; i < n; i++) await invoke(\"bench_echo\", { i });\n"                       \
  "  }\n"                                                                                        \
  "  await invoke(\"bench_done\", { ms: performance.now() - t0 });\n"                            \
  "};\n"                                                                                         \
  "invoke(\"bench_ready\", {});\n"

constexpr const char* kPage =
    "<!doctype html><html><body><script>\n"
    "const ipc = window.__TOVIK_IPC__;\n"
    "const invoke = (cmd, args) => ipc.invoke(cmd, args);\n" BENCH_BATCH "</script></body></html>";

// The floor's page: the same calls, posted as {"cmd", "args"} to the handler and answered {"ok": value}.
constexpr const char* kFloorPage =
    "<!doctype html><html><body><script>\n"
    "const port = window.webkit.messageHandlers.bare;\n"
    "const invoke = (cmd, args) => port.postMessage(JSON.stringify({ cmd, args })).then((reply) => {\n"
    "  const answer = JSON.parse(reply);\n"
    "  if (Object.prototype.hasOwnProperty.call(answer, \"err\")) throw answer.err;\n"
    "  return answer.ok;\n"
    "});\n" BENCH_BATCH "</script></body></html>";

class BenchPage : public context::AssetSource {
 public:
  std::optional<context::ServedAsset> get(std::string_view) const override {
    return context::ServedAsset{"text/html", kPage, std::nullopt};
  }
};

struct Harness {
  std::unique_ptr<shell::GtkShell> shell;
  bool ready = false;
  std::optional<double> done_ms;

  bool start() {
    auto ctx = context::build_application_context(std::make_shared<BenchPage>());
    ctx.config.app.windows.resize(1);  // "main" only
    shell::ShellHooks hooks;
    hooks.dispatcher = [this](shell::Shell&, shell::Invocation inv, shell::Responder r) {
      if (inv.command == "bench_echo") return r.resolve(inv.args);
      if (inv.command == "bench_ready") ready = true;
      if (inv.command == "bench_done") done_ms = inv.args["ms"].get<double>();
      r.resolve(nullptr);
    };
    auto built = shell::GtkShell::build(ctx, std::move(hooks));
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().text().c_str());
      return false;
    }
    shell = std::move(*built);
    while (!ready) gtk_main_iteration();
    return true;
  }

  double batch(int n, bool parallel) {
    done_ms.reset();
    (void)shell->eval_script("main", "runBench(" + std::to_string(n) + "," + (parallel ? "true" : "false") + ")");
    while (!done_ms) gtk_main_iteration();
    return *done_ms / 1000.0;
  }
};

// The floor: one plain web view in a window of its own, its page from a custom scheme, its calls answered by the
// handler on the main thread.
struct Floor {
  WebKitWebView* view = nullptr;
  bool ready = false;
  std::optional<double> done_ms;

  static void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(
        kFloorPage, static_cast<gssize>(std::char_traits<char>::length(kFloorPage)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
    g_object_unref(stream);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Floor*>(data);
    char* text = jsc_value_to_string(message);
    auto call = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    nlohmann::json answer = {{"ok", nullptr}};
    const std::string cmd = call.is_object() ? call.value("cmd", "") : "";
    if (cmd == "bench_echo") answer["ok"] = call["args"];
    else if (cmd == "bench_ready") self->ready = true;
    else if (cmd == "bench_done") self->done_ms = call["args"]["ms"].get<double>();
    const std::string dumped = answer.dump();
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), dumped.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
  }

  void start() {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", on_scheme, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 760);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "bare://page/");
    gtk_widget_show_all(window);
    while (!ready) gtk_main_iteration();
  }

  double batch(int n, bool parallel) {
    done_ms.reset();
    const std::string script = "runBench(" + std::to_string(n) + "," + (parallel ? "true" : "false") + ")";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    while (!done_ms) gtk_main_iteration();
    return *done_ms / 1000.0;
  }
};

Harness& harness() {
  static Harness h;
  static bool ok = h.start();
  if (!ok) std::abort();
  return h;
}

Floor& floor_view() {
  static Floor f;
  static bool started = (f.start(), true);
  (void)started;
  return f;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool parallel = state.range(1) != 0;
  auto& h = harness();
  auto& f = floor_view();
  double ours = 0;
  double floor = 0;
  bool floor_first = false;
  for (auto _ : state) {
    double o = 0;
    double b = 0;
    if (floor_first) b = f.batch(n, parallel);
    o = h.batch(n, parallel);
    if (!floor_first) b = f.batch(n, parallel);
    floor_first = !floor_first;
    ours += o;
    floor += b;
    state.SetIterationTime(o);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ours_ms"] = ours * 1000 / iterations;
  state.counters["floor_ms"] = floor * 1000 / iterations;
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
}

BENCHMARK(BM_BridgeRoundTrip)
    ->ArgNames({"calls", "in_flight"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
