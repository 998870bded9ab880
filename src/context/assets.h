// The source of the page's files, as the shell serves them under the application's own origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::context {

struct ServedAsset {
  std::string mime_type;
  std::string body;
  std::optional<std::string> csp;  // Content-Security-Policy header, when the asset carries one
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Answers the asset for a request path ("/", "/index.html", "/assets/x.js"); a path that is not in the table
  // is answered with the index page. nullopt only when not even the index page exists.
  virtual std::optional<ServedAsset> get(std::string_view path) const = 0;
};

}  // namespace tovik::context
