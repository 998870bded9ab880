// The real program (entry routine, set-up, tray icon, dispatcher) with pages of its own, for the end-to-end test
// of the tray. Pages report through console lines starting "E2E ".
//
// "main" listens for "gateway:status" and starts the gateway; "tray-menu" reports the language script of each
// opening and quits through `tray_menu_action` when its button (the whole page) is clicked.
#include <map>
#include <string>

#include "app/run.h"
#include "context/app_config.h"
#include "support/script_pages.h"

namespace {

using namespace tovik;

constexpr const char* kReport = R"JS(const report = (line) => console.log("E2E " + line);
const ipc = window.__TOVIK_IPC__;
)JS";

constexpr const char* kMainPage = R"JS(
ipc.listen("gateway:status", (e) => report("main gateway:status " + e.payload.kind))
  .then(() => ipc.invoke("gateway_start"))
  .then((s) => report("main gateway_start " + s.kind), (e) => report("main gateway_start failed " + e));
)JS";

constexpr const char* kTrayPage = R"JS(
window.addEventListener("tray-set-language", (e) => report("tray-set-language " + e.detail));
document.body.style.margin = "0";
const quit = document.createElement("button");
quit.textContent = "Quit";
quit.style.cssText = "width:100vw;height:100vh;margin:0";
quit.addEventListener("click", () => {
  report("tray quit clicked");
  ipc.invoke("tray_menu_action", { action: "quit" }).then(() => report("tray quit answered"));
});
document.body.append(quit);
report("tray page ready");
)JS";

}  // namespace

int main() {
  app::run_with([](std::shared_ptr<const context::AssetSource>) {
    return context::build_application_context(std::make_shared<testing::ScriptPages>(
        kReport, std::map<std::string, std::string, std::less<>>{{"/", kMainPage}, {"/tray-menu", kTrayPage}}));
  });
}
