// The real program (entry routine, set-up, dispatcher, the media commands, the GTK shell's file drag) with a page
// of its own, for the end-to-end test of dragging media out. The page reports through console lines starting
// "E2E ".
//
// Environment: TOVIK_E2E_MEDIA_URL, a media address to cache; TOVIK_E2E_MEDIA_NAME, the file name the page gives it
// ("Quarterly report.pdf" when unset); TOVIK_E2E_OUTSIDE_FILE, an existing file outside the run folder. On load the page caches the media ("E2E cached <path>"), then asks for drags that must not begin
// ("E2E outside ...", "E2E run folder ...", "E2E button up ...") and says "E2E ready". From then on, pressing the
// left button anywhere on the page drags the cached file ("E2E pressed", then "E2E drag ok \"dropped\"" or
// "E2E drag ok \"cancelled\"").
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <utility>

#include "app/run.h"
#include "context/app_config.h"

namespace {

using namespace tovik;

constexpr const char* kMainPage = R"JS(
const report = (line) => console.log("E2E " + line);
const ipc = window.__TOVIK_IPC__;
const outcome = (p) => p.then((v) => "ok " + JSON.stringify(v), (e) => "error " + e);
const drag = (cachedPath) => outcome(ipc.invoke("start_sales_agent_media_drag", { cachedPath }));
document.body.style.margin = "0";
const item = document.createElement("div");
item.style.cssText = "width:100vw;height:100vh;background:#cde;user-select:none";
document.body.append(item);
// The page's own drag never begins: the file drag is the application's.
item.addEventListener("dragstart", (e) => e.preventDefault());
let cached = null;
item.addEventListener("mousedown", (e) => {
  if (e.button !== 0 || cached === null) return;
  e.preventDefault();
  report("pressed");
  drag(cached).then((r) => report("drag " + r));
});
(async () => {
  const path = await ipc.invoke("cache_sales_agent_media_for_drag",
                                { url: MEDIA_URL, fileName: MEDIA_NAME, mimeType: "application/pdf" });
  report("cached " + path);
  report("outside " + (await drag(OUTSIDE)));
  report("run folder " + (await drag(path.split("/").slice(0, -2).join("/"))));
  report("button up " + (await drag(path)));
  cached = path;
  report("ready");
})().catch((e) => report("set-up failed " + e));
)JS";

class HarnessPages : public context::AssetSource {
 public:
  HarnessPages(std::string media_url, std::string media_name, std::string outside)
      : media_url_(std::move(media_url)), media_name_(std::move(media_name)), outside_(std::move(outside)) {}

  std::optional<context::ServedAsset> get(std::string_view path) const override {
    std::string body;
    if (path == "/" || path == "/index.html") {
      body = "const MEDIA_URL = " + nlohmann::json(media_url_).dump() +
             ";\nconst MEDIA_NAME = " + nlohmann::json(media_name_).dump() +
             ";\nconst OUTSIDE = " + nlohmann::json(outside_).dump() + ";\n" + kMainPage;
    }
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>" + body + "</script></body></html>";
    return context::ServedAsset{"text/html", std::move(html), std::nullopt};
  }

 private:
  std::string media_url_;
  std::string media_name_;
  std::string outside_;
};

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main() {
  const std::string media_url = env_or_empty("TOVIK_E2E_MEDIA_URL");
  std::string media_name = env_or_empty("TOVIK_E2E_MEDIA_NAME");
  if (media_name.empty()) media_name = "Quarterly report.pdf";
  const std::string outside = env_or_empty("TOVIK_E2E_OUTSIDE_FILE");
  app::run_with([&](std::shared_ptr<const context::AssetSource>) {
    return context::build_application_context(std::make_shared<HarnessPages>(media_url, media_name, outside));
  });
}
