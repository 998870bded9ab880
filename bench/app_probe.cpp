// The application as it is, with a measuring script in its main page: bench/answer_view.py runs it beside the
// floor (bench_bare_webview --stream). Everything (entry routine, set-up, commands, the embedded page) is the
// program's own; only its asset source is wrapped, so that
// - the main page ("/" and "/index.html") also loads "/bench-probe.js", a classic script at the end of its head
//   (it runs before the page's module, which is deferred), and
// - "/bench-probe.js" is served: bench/probe.js, read once at start (TOVIK_BENCH_PROBE_JS names another file).
// The probe is a file of the page's own origin, allowed wherever the page's own module scripts are; the page's
// hashes stay as they are.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/run.h"
#include "context/app_config.h"
#include "probe_script.h"

namespace {

using namespace tovik;

constexpr std::string_view kProbePath = "/bench-probe.js";
constexpr std::string_view kProbeTag = "<script src=\"/bench-probe.js\"></script>";

class ProbedAssets : public context::AssetSource {
 public:
  ProbedAssets(std::shared_ptr<const context::AssetSource> inner, std::string probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}

  std::optional<context::ServedAsset> get(std::string_view path) const override {
    if (path == kProbePath) return context::ServedAsset{"text/javascript", probe_, std::nullopt};
    auto asset = inner_->get(path);
    if (!asset || asset->mime_type != "text/html" || (path != "/" && path != "/index.html")) return asset;
    const auto head = asset->body.find("</head>");
    if (head == std::string::npos) {
      std::fprintf(stderr, "bench_app_probe: the main page has no </head>; the probe is not loaded\n");
      return asset;
    }
    asset->body.insert(head, kProbeTag);
    return asset;
  }

 private:
  std::shared_ptr<const context::AssetSource> inner_;
  std::string probe_;
};

}  // namespace

int main() {
  static const std::string probe = read_bench_probe("bench_app_probe");
  tovik::app::run_with([](std::shared_ptr<const context::AssetSource> assets) {
    return context::build_application_context(std::make_shared<ProbedAssets>(std::move(assets), probe));
  });
}
