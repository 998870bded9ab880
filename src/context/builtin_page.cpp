/*
 * Answers every request path with one fixed HTML page, whose script shows the path it was loaded
 * under and asks the native side for the platform name through the IPC object.
 */
#include "context/builtin_page.h"

namespace tovik::context {
namespace {

constexpr const char* kIndex = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vantor Tovik</title>
<style>
  body { font: 14px system-ui, sans-serif; margin: 2rem; color: #1b2a29; }
  html.tray-menu-shell body { margin: 0; background: transparent; }
</style>
</head>
<body>
<div id="root"><p>Window path: <code id="path"></code></p><p>Platform: <code id="platform">…</code></p></div>
<script>
  document.getElementById("path").textContent = location.pathname;
  const ipc = window.__TOVIK_IPC__;
  ipc.invoke("app_platform").then((p) => {
    document.getElementById("platform").textContent = p;
    console.log("app_platform: " + p + " (" + location.pathname + ")");
  }, (e) => console.log("app_platform failed: " + e));
</script>
</body>
</html>
)HTML";

class BuiltinPage : public AssetSource {
 public:
  // The path is ignored, so the result is never empty. csp_hashes stays empty: no hash is reported
  // for the page's inline script or style.
  std::optional<ServedAsset> get(std::string_view) const override {
    return ServedAsset{"text/html", kIndex, std::nullopt};
  }
};

}  // namespace

std::shared_ptr<const AssetSource> builtin_page_assets() { return std::make_shared<BuiltinPage>(); }

}  // namespace tovik::context
