// The application's own origin: the scheme and host under which the shell serves the embedded page.
#pragma once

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

}  // namespace tovik::shell
