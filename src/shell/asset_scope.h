// The "asset" scheme lets the page load files from disk, but only inside the configured scope.
//
// A request names a file by its URL path: "asset://localhost/%2Fhome%2Fu%2Fa.png" and "asset://localhost/home/u/a.png"
// both name "/home/u/a.png". The file is made canonical ("..", "." and symbolic links resolved) before it is matched,
// so neither a ".." escape nor a link that points elsewhere leaves the scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "context/app_config.h"
#include "core/result.h"

namespace tovik::shell {

inline constexpr std::string_view kAssetScheme = "asset";

// The file an "asset" request names: its URL path, percent-decoded.
std::string asset_request_file(std::string_view url_path);

// The canonical form of `file` when the scope allows it: it matches an allow pattern and no deny pattern. A pattern
// "<folder>/**" matches every file at any depth below the folder (not the folder itself); a pattern without a
// wildcard matches that one file. "$HOME" at the start of a pattern is `home`. Patterns with other variables or
// wildcards match nothing. The error names the refused path.
Result<std::filesystem::path> scoped_asset_path(std::string_view file, const std::filesystem::path& home,
                                                const context::AssetProtocolScope& scope);

}  // namespace tovik::shell
