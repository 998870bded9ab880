/*
 * Turns text lists of URIs into local paths. The copied-files reader checks the action on the
 * first line and hands the rest to the URI list reader, which trims each line, skips blanks and
 * comments, and passes what remains through the scheme and host checks and then percent decoding.
 * A line that fails a step is dropped alone; the others keep their order and duplicates.
 */
#include "shell/file_drop.h"

#include <optional>

namespace tovik::shell {
namespace {

int uri_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: in "a%4" the '%' is at 1, and 1 + 2 reaches the size 3, so the
    // whole string is rejected.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = uri_hex_value(s[i + 1]);
    const int lo = uri_hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    // A NUL would cut the path short wherever it is used as a C string.
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view path = uri.substr(slash);
  // Tested before decoding: a bare '?' or '#' starts a query or fragment, while one in a file name
  // comes escaped as %3F or %23 and passes.
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  return percent_decode(path);
}

}  // namespace

std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  while (!uri_list.empty()) {
    std::size_t end = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, end);
    // On a last line without a newline, end + 1 would wrap to 0 and the loop would never finish.
    uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = local_path(line)) out.push_back(std::move(*path));
  }
  return out;
}

std::vector<std::string> local_paths_from_copied_files(std::string_view copied_files) {
  const std::size_t end = copied_files.find('\n');
  std::string_view action = copied_files.substr(0, end);
  if (!action.empty() && action.back() == '\r') action.remove_suffix(1);
  if (action != "copy" && action != "cut") return {};
  // "copy" alone lists nothing; going on would wrap end + 1 to 0 and read the action itself as a
  // URI.
  if (end == std::string_view::npos) return {};
  return local_paths_from_uri_list(copied_files.substr(end + 1));
}

}  // namespace tovik::shell
