// The application's own origin: the scheme and host under which the shell serves the embedded page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::shell {

// A custom secure scheme of the web view serves the embedded asset table.
inline constexpr std::string_view kAppScheme = "tovik-app";
inline constexpr std::string_view kAssetHost = "app.localhost";

// "tovik-app://app.localhost"
inline std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kAssetHost); }

// The address a window loads for a configured path ("index.html", "/tray-menu").
inline std::string app_url(std::string_view path) {
  std::string url = app_origin();
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

// The origin of url ("tovik-app://app.localhost") when url is a page of the application's own: our scheme (in any
// letter case, as a parser lower-cases it), then exactly the asset host, with no user information and no port; the
// path, query and fragment do not matter. Anything else (another scheme or host, a host that only begins or ends
// with ours, a port, the development server) gives nothing.
inline std::optional<std::string> trusted_app_origin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep != kAppScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < sep; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAppScheme[i]) return std::nullopt;
  }
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority != kAssetHost) return std::nullopt;
  return app_origin();
}

}  // namespace tovik::shell
