// The real program (entry routine, set-up, dispatcher, GTK shell) with pages of its own, for the end-to-end test of
// the pet overlay and the clipboard. Pages report through console lines starting "E2E ".
//
// "main" fills its window with a target that reports clicks, copies a text to the clipboard and opens the overlay;
// "pet-overlay" reports clicks, and its first click switches click-through on.
#include <map>
#include <string>

#include "app/run.h"
#include "context/app_config.h"
#include "support/script_pages.h"

namespace {

using namespace tovik;

constexpr const char* kReport = R"JS(const report = (line) => console.log("E2E " + line);
const ipc = window.__TOVIK_IPC__;
const fill = (name) => {
  document.body.style.margin = "0";
  const target = document.createElement("div");
  target.style.cssText = "width:100vw;height:100vh;background:#8ac";
  target.addEventListener("mousedown", () => report(name + " clicked"));
  document.body.append(target);
  return target;
};
)JS";

constexpr const char* kMainPage = R"JS(
fill("main");
ipc.invoke("write_clipboard", { text: "pet clipboard \u2713" })
  .then(() => report("clipboard written"), (e) => report("clipboard failed " + e))
  .then(() => ipc.invoke("pet_overlay_open"))
  .then(() => report("pet opened"), (e) => report("pet open failed " + e));
)JS";

constexpr const char* kPetPage = R"JS(
let clicks = 0;
fill("pet").addEventListener("mousedown", () => {
  if (++clicks !== 1) return;
  ipc.invoke("pet_overlay_set_click_through", { enabled: true })
    .then(() => report("click-through on"), (e) => report("click-through failed " + e));
});
report("pet page ready");
)JS";

}  // namespace

int main() {
  app::run_with([](std::shared_ptr<const context::AssetSource>) {
    return context::build_application_context(std::make_shared<testing::ScriptPages>(
        kReport, std::map<std::string, std::string, std::less<>>{{"/", kMainPage}, {"/pet-overlay", kPetPage}}));
  });
}
