// The real GTK shell with the built-in context (windows, permission table) showing pages of its own, for the
// end-to-end tests of the permission check and of long events. Usage:
// tovik_shell_harness <base URL of a foreign page server> [--popups-first | --long-event].
// With --popups-first the set-up hides "main" before it can paint and shows "tray-menu" and "pet-overlay"; with
// --long-event "main" asks for a 10 MB event ("e2e_emit_long") and reports what it received.
//
// Pages report through console lines starting "E2E ". The application's commands it answers: "app_platform"
// ("linux"), "e2e_emit" (emits "e2e:ping" with the given payload to every listening window), "e2e_show" (shows the
// window of the given label) and, through the
// application's own dispatcher, "prepare_microphone_permission". WebKit's mock capture devices are turned on in
// every view here (the program itself never turns them on), so that getUserMedia has a microphone to grant.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "context/app_config.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using namespace tovik;

// Each page reports what its calls answered.
constexpr const char* kReport = R"JS(
const report = (line) => console.log("E2E " + line);
const outcome = (p) => p.then((v) => "ok " + JSON.stringify(v), (e) => "error " + e);
const capture = (constraints) => !navigator.mediaDevices ? Promise.resolve("unavailable") :
  navigator.mediaDevices.getUserMedia(constraints).then((stream) => {
    stream.getTracks().forEach((t) => t.stop());
    return "granted";
  }, (e) => "denied " + e.name);
)JS";

// "main": subscribes through the event module, has an event emitted to it, and holds two frames that post to the
// native side themselves: one of the application's own origin and one of a foreign origin.
constexpr const char* kMainPage = R"JS(
const ipc = window.__TOVIK_IPC__;
ipc.listen("e2e:ping", (e) => report("main received " + e.event + " " + JSON.stringify(e.payload)))
  .then(() => ipc.invoke("e2e_emit", { payload: { n: 1 } }))
  .catch((e) => report("main listen failed " + e));
for (const src of ["/frame.html", FOREIGN + "/frame.html"]) {
  const frame = document.createElement("iframe");
  frame.src = src;
  document.body.append(frame);
}
// The microphone, once the command has allowed this page's origin; a camera never. Then "pet-overlay" is shown:
// WebKit holds a hidden page's capture request until its view is shown.
outcome(ipc.invoke("prepare_microphone_permission"))
  .then((r) => report("main prepare_microphone_permission " + r))
  .then(() => capture({ audio: true })).then((r) => report("main microphone " + r))
  .then(() => capture({ audio: true, video: true })).then((r) => report("main camera " + r))
  .then(() => ipc.invoke("e2e_show", { label: "pet-overlay" }));
)JS";

// A frame inside the application's page: it gets no hook, so it posts to the handler directly.
constexpr const char* kFramePage = R"JS(
report("app frame hook " + typeof window.__TOVIK_IPC__);
const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovik;
if (!port) report("app frame no handler");
else Promise.resolve(port.postMessage(JSON.stringify({ cmd: "app_platform", args: {} }))).then((reply) => {
  const a = JSON.parse(reply);
  report("app frame app_platform " + ("err" in a ? "error " + a.err : "ok " + JSON.stringify(a.ok)));
}, (e) => report("app frame app_platform failed " + e));
)JS";

// "tray-menu": may not subscribe, but runs the application's commands.
constexpr const char* kTrayPage = R"JS(
const ipc = window.__TOVIK_IPC__;
outcome(ipc.listen("e2e:ping", () => {})).then((r) => report("tray listen " + r));
outcome(ipc.invoke("app_platform")).then((r) => report("tray app_platform " + r));
)JS";

// "pet-overlay": may not prepare the microphone, then leaves the application for a foreign page.
constexpr const char* kPetPage = R"JS(
outcome(window.__TOVIK_IPC__.invoke("prepare_microphone_permission"))
  .then((r) => report("pet prepare_microphone_permission " + r))
  .finally(() => { location.href = FOREIGN + "/top.html"; });
)JS";

// "main" with --long-event: asks for a long event and the short one emitted right after it, and reports what it
// received: the JSON text's UTF-8 length and FNV-1a digest, in order.
constexpr const char* kLongEventPage = R"JS(
const ipc = window.__TOVIK_IPC__;
const digest = (text) => {
  const bytes = new TextEncoder().encode(text);
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193);
  return bytes.length + " " + (h >>> 0).toString(16).padStart(8, "0");
};
ipc.listen("e2e:long", (e) => report("long received " + digest(JSON.stringify(e.payload))))
  .then(() => ipc.invoke("e2e_emit_long", { bytes: 10 * 1000 * 1000 }))
  .then((sent) => report("long sent " + sent.join(" then ")))
  .catch((e) => report("long failed " + e));
)JS";

class HarnessPages : public context::AssetSource {
 public:
  HarnessPages(std::string foreign, bool long_event) : foreign_(std::move(foreign)), long_event_(long_event) {}

  std::optional<context::ServedAsset> get(std::string_view path) const override {
    const char* body = long_event_ ? kLongEventPage : kMainPage;
    if (path == "/frame.html") body = kFramePage;
    if (path == "/tray-menu") body = kTrayPage;
    if (path == "/pet-overlay") body = kPetPage;
    std::string html = "<!doctype html><html><body><script>const FOREIGN = \"" + foreign_ + "\";" + kReport + body +
                       "</script></body></html>";
    return context::ServedAsset{"text/html", std::move(html), std::nullopt};
  }

 private:
  std::string foreign_;
  bool long_event_;
};

// The FNV-1a digest of a text's bytes with its length, as the long-event page writes it.
std::string digest(std::string_view text) {
  std::uint32_t h = 0x811c9dc5;
  for (unsigned char c : text) h = (h ^ c) * 0x01000193;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", h);
  return std::to_string(text.size()) + " " + hex;
}

// An agent's message chunk of about the given size, as the chat sends it: its text, and the record it came in.
nlohmann::ordered_json long_chunk(std::size_t bytes) {
  const std::string unit = std::string(
      "Line with \"quotes\", a back\\slash, a tab\t and \x01, caf\xc3\xa9 \xe2\x82\xac "
      "\xf0\x9f\x98\x80 \xe2\x80\xa8 </script>\n");
  std::string text;
  while (text.size() < bytes) text += unit;
  nlohmann::json params = {
      {"sessionId", "long"},
      {"update", {{"content", {{"text", text}, {"type", "text"}}}, {"sessionUpdate", "agent_message_chunk"}}}};
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["method"] = "session/update";
  payload["rawJson"] = params.dump();
  payload["status"] = nullptr;
  payload["text"] = std::move(text);
  payload["type"] = "agent_message_chunk";
  return payload;
}

}  // namespace

int main(int argc, char** argv) {
  const bool popups_first = argc == 3 && std::string(argv[2]) == "--popups-first";
  const bool long_event = argc == 3 && std::string(argv[2]) == "--long-event";
  if (argc != 2 && !popups_first && !long_event) {
    std::fprintf(stderr, "usage: tovik_shell_harness <foreign base URL> [--popups-first | --long-event]\n");
    return 2;
  }
  auto ctx = context::build_application_context(std::make_shared<HarnessPages>(argv[1], long_event));
  shell::ShellHooks hooks;
  hooks.dispatcher = [](shell::Shell& shell, shell::Invocation inv, shell::Responder r) {
    if (inv.command == "app_platform") return r.resolve("linux");
    if (inv.command == "e2e_emit") {
      shell.emit("e2e:ping", inv.args.value("payload", nlohmann::ordered_json(nullptr)));
      return r.resolve(nullptr);
    }
    if (inv.command == "e2e_emit_long") {
      auto payload = long_chunk(inv.args.value("bytes", std::size_t{0}));
      nlohmann::ordered_json after = {{"after", true}};
      nlohmann::ordered_json sent = {digest(payload.dump()), digest(after.dump())};
      shell.emit("e2e:long", std::move(payload));
      shell.emit("e2e:long", std::move(after));
      return r.resolve(std::move(sent));
    }
    if (inv.command == "e2e_show") {
      auto shown = shell.show(inv.args.value("label", ""));
      return shown ? r.resolve(nullptr) : r.reject(shown.error().text());
    }
    if (inv.command == "prepare_microphone_permission") return app::invoke_handler(shell, std::move(inv), r);
    r.reject("Command " + inv.command + " not found");
  };
  hooks.setup = [popups_first](shell::Shell& shell) -> Result<void> {
    // A test's own switch: WebKit's fake camera and microphone in every view, before their pages load.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* w = toplevels; w != nullptr; w = w->next) {
      GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
      if (child && WEBKIT_IS_WEB_VIEW(child))
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)), TRUE);
    }
    g_list_free(toplevels);
    if (!popups_first) return {};
    TRY(shell.hide("main"));
    TRY(shell.show("tray-menu"));
    return shell.show("pet-overlay");
  };
  auto built = shell::GtkShell::build(ctx, std::move(hooks));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().text().c_str());
    return 1;
  }
  std::printf("harness ready\n");
  std::fflush(stdout);
  return (*built)->run();
}
