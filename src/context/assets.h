// The source of the page's files, as the shell serves them under the application's own origin.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::context {

// A content-security hash of a page's script or style: "'sha256-<base64 of the digest>'".
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;  // refers to storage that lives as long as the asset source

  friend bool operator==(const CspHash&, const CspHash&) = default;
};

struct ServedAsset {
  std::string mime_type;
  std::string body;
  std::optional<std::string> csp;  // Content-Security-Policy header, when the asset carries one
  // For an HTML page: the hashes its Content-Security-Policy gains when the configuration has a policy.
  std::vector<CspHash> csp_hashes{};
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Answers the asset for a request path ("/", "/index.html", "/assets/x.js"); a path that is not in the table
  // is answered with the index page. nullopt only when not even the index page exists.
  virtual std::optional<ServedAsset> get(std::string_view path) const = 0;
};

// The configured policy with the page's hashes added: script hashes to its "script-src" directive, style hashes
// to its "style-src" directive. A directive the policy lacks is added, starting with the sources of "default-src"
// (when present), which it would otherwise have inherited.
std::string csp_with_hashes(std::string_view policy, std::span<const CspHash> hashes);

}  // namespace tovik::context
