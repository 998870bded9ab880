// Pages of a test harness: each path answers an HTML page that runs one script, the harness's shared prelude
// followed by that path's own part ("/" and "/index.html" are the main page; an unknown path runs the prelude alone).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/app_config.h"

namespace tovik::testing {

class ScriptPages : public context::AssetSource {
 public:
  ScriptPages(std::string prelude, std::map<std::string, std::string, std::less<>> scripts)
      : prelude_(std::move(prelude)), scripts_(std::move(scripts)) {}

  std::optional<context::ServedAsset> get(std::string_view path) const override {
    if (path == "/index.html") path = "/";
    auto script = scripts_.find(path);
    std::string html = "<!doctype html><html><body><script>" + prelude_ +
                       (script == scripts_.end() ? std::string() : script->second) + "</script></body></html>";
    return context::ServedAsset{"text/html", std::move(html), std::nullopt};
  }

 private:
  std::string prelude_;
  std::map<std::string, std::string, std::less<>> scripts_;
};

}  // namespace tovik::testing
