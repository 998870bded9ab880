/*
 * Decides which file on disk an asset request may read. asset_request_file decodes the URL path to
 * a file name, and scoped_asset_path makes a file name canonical and tests it against the scope's
 * patterns. parse_pattern brings each pattern to the same canonical form, because matching only
 * compares path components and follows no links itself.
 */
#include "shell/asset_scope.h"

#include <optional>
#include <system_error>

namespace tovik::shell {
namespace {

namespace fs = std::filesystem;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path without a trailing separator ("/a/b/" -> "/a/b"), the root left as it is.
fs::path without_trailing_separator(fs::path p) {
  // A trailing separator adds an empty last component, so "/a/b/" would differ from "/a/b" and
  // even count as lying below it.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// ".." and "." resolved, and symbolic links along the part of the path that exists.
std::optional<fs::path> canonical_form(const fs::path& p) {
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return without_trailing_separator(out.lexically_normal());
}

struct Pattern {
  fs::path path;       // canonical
  bool below = false;  // "<folder>/**": anything below the folder
};

std::optional<Pattern> parse_pattern(std::string_view text, const fs::path& home) {
  Pattern p;
  std::string s(text);
  if (s.ends_with("/**")) {
    p.below = true;
    s.resize(s.size() - 3);
  }
  if (s.starts_with("$HOME")) {
    const std::string rest = s.substr(5);
    // "$HOMER/x" leaves "R/x" here and is refused, since it names another variable.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    if (home.empty() || !home.is_absolute()) return std::nullopt;
    s = home.string() + rest;
  }
  if (s.find_first_of("*?[]{}$") != std::string::npos) return std::nullopt;
  auto canonical = canonical_form(s);
  if (!canonical) return std::nullopt;
  p.path = std::move(*canonical);
  return p;
}

// Whole components are compared, so "/a/bc" is not below "/a/b". "/a/b/c" still has "c" left when
// the folder ends and matches; the folder itself has nothing left and does not.
bool strictly_below(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

bool matches(const fs::path& file, std::string_view pattern, const fs::path& home) {
  const auto p = parse_pattern(pattern, home);
  if (!p) return false;
  return p->below ? strictly_below(file, p->path) : file == p->path;
}

}  // namespace

std::string asset_request_file(std::string_view url_path) {
  std::string out;
  out.reserve(url_path.size());
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    // The bound keeps both digits inside the text. "%2F" gives 2 * 16 + 15 = 47, a "/"; an escape
    // cut short or with a non-hex digit stays as written.
    if (url_path[i] == '%' && i + 2 < url_path.size()) {
      const int hi = hex_value(url_path[i + 1]);
      const int lo = hex_value(url_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(url_path[i]);
  }
  // "/%2Fhome/..." decodes to "//home/...": the first "/" is the one that starts every URL path.
  if (out.starts_with("//")) out.erase(0, 1);
  return out;
}

Result<fs::path> scoped_asset_path(std::string_view file, const fs::path& home,
                                   const context::AssetProtocolScope& scope) {
  auto refused = [&] { return fail("asset protocol not configured to allow the path: {}", std::string(file)); };
  // "%00" decodes to a zero byte, where system calls end a name, so the file opened could differ
  // from the one matched.
  if (file.find('\0') != std::string_view::npos) return refused();
  const auto canonical = canonical_form(fs::path(std::string(file)));
  if (!canonical) return refused();
  // Deny wins in whatever order the patterns stand: the second loop can only withdraw permission,
  // and an empty allow list refuses every file.
  bool allowed = false;
  for (const auto& pattern : scope.allow) allowed = allowed || matches(*canonical, pattern, home);
  for (const auto& pattern : scope.deny) allowed = allowed && !matches(*canonical, pattern, home);
  if (!allowed) return refused();
  // The answer is the resolved path that was matched, not the name as requested.
  return *canonical;
}

}  // namespace tovik::shell
