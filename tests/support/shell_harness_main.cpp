// The real GTK shell with the built-in context (windows, permission table) showing pages of its own, for the
// end-to-end tests of the permission check. Usage: tovik_shell_harness <base URL of a foreign page server> [--popups-first].
// With --popups-first the set-up hides "main" before it can paint and shows "tray-menu" and "pet-overlay".
//
// Pages report through console lines starting "E2E ". The application's commands it answers: "app_platform"
// ("linux") and "e2e_emit" (emits "e2e:ping" with the given payload to every listening window).
#include <cstdio>
#include <string>

#include "context/app_config.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using namespace tovik;

// Each page reports what its calls answered.
constexpr const char* kReport = R"JS(
const report = (line) => console.log("E2E " + line);
const outcome = (p) => p.then((v) => "ok " + JSON.stringify(v), (e) => "error " + e);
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

// "pet-overlay": leaves the application for a foreign page.
constexpr const char* kPetPage = R"JS(
location.href = FOREIGN + "/top.html";
)JS";

class HarnessPages : public context::AssetSource {
 public:
  explicit HarnessPages(std::string foreign) : foreign_(std::move(foreign)) {}

  std::optional<context::ServedAsset> get(std::string_view path) const override {
    const char* body = kMainPage;
    if (path == "/frame.html") body = kFramePage;
    if (path == "/tray-menu") body = kTrayPage;
    if (path == "/pet-overlay") body = kPetPage;
    std::string html = "<!doctype html><html><body><script>const FOREIGN = \"" + foreign_ + "\";" + kReport + body +
                       "</script></body></html>";
    return context::ServedAsset{"text/html", std::move(html), std::nullopt};
  }

 private:
  std::string foreign_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool popups_first = argc == 3 && std::string(argv[2]) == "--popups-first";
  if (argc != 2 && !popups_first) {
    std::fprintf(stderr, "usage: tovik_shell_harness <foreign base URL> [--popups-first]\n");
    return 2;
  }
  auto ctx = context::build_application_context(std::make_shared<HarnessPages>(argv[1]));
  shell::ShellHooks hooks;
  hooks.dispatcher = [](shell::Shell& shell, shell::Invocation inv, shell::Responder r) {
    if (inv.command == "app_platform") return r.resolve("linux");
    if (inv.command == "e2e_emit") {
      shell.emit("e2e:ping", inv.args.value("payload", nlohmann::ordered_json(nullptr)));
      return r.resolve(nullptr);
    }
    r.reject("Command " + inv.command + " not found");
  };
  if (popups_first) {
    hooks.setup = [](shell::Shell& shell) -> Result<void> {
      TRY(shell.hide("main"));
      TRY(shell.show("tray-menu"));
      return shell.show("pet-overlay");
    };
  }
  auto built = shell::GtkShell::build(ctx, std::move(hooks));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().text().c_str());
    return 1;
  }
  std::printf("harness ready\n");
  std::fflush(stdout);
  return (*built)->run();
}
