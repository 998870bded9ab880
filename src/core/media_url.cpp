/*
 * Decides which URLs may be fetched as media and turns a proposed file name into one that can be
 * stored. URL checking parses once, then runs its tests on the parsed parts, stopping at the first
 * failure with that test's code. Name building is a pipeline: repair the UTF-8, take the last path
 * component, filter characters, trim, fill in an empty name, guard device names, then shorten. The
 * order matters, because the helpers that walk text dereference each decoded character unchecked
 * and so need the UTF-8 repair to have come first. No state is kept between calls.
 */
#include "core/media_url.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/text.h"

namespace tovik::core {
namespace {

// The prefix test alone would accept a domain such as "127.example.com"; requiring digits and
// exactly three dots rules that out.
bool is_ipv4_loopback(std::string_view host) {
  // The parser writes every IPv4 host in dotted decimal form; any other host is a domain or "[...]".
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3 && host.starts_with("127.");
}

bool is_message_id(std::string_view segment) {
  // One leading plus is accepted and removed here because from_chars does not take it: "+42"
  // passes, "++42" and "+" do not.
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return false;
  for (char c : segment)
    if (c < '0' || c > '9') return false;
  // The parsed number is discarded; the conversion is there to refuse ids beyond 64 bits, so
  // 18446744073709551615 passes and 18446744073709551616 does not.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
  return ec == std::errc() && end == segment.data() + segment.size();
}

bool is_media_route(std::string_view path) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  // Empty segments are kept, so "/api/messages/42/media/" gives five segments and is refused, as
  // is a path with a doubled slash.
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments.size() == 4 && segments[0] == "api" &&
         (segments[1] == "messages" || segments[1] == "group-messages") && is_message_id(segments[2]) &&
         segments[3] == "media";
}

std::string_view extension_for_mime(std::string_view mime_type) {
  const auto semicolon = mime_type.find(';');
  // Parameters are cut off before the lookup: "text/plain; charset=utf-8" becomes "text/plain" and
  // yields "txt". Without a semicolon the whole string is used.
  const auto essence = trim_white_space(mime_type.substr(0, semicolon));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable{{
      {"text/csv", "csv"},
      {"text/plain", "txt"},
      {"application/pdf", "pdf"},
      {"application/zip", "zip"},
      {"application/msword", "doc"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.ms-powerpoint", "ppt"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
  }};
  for (const auto& [type, extension] : kTable)
    if (essence == type) return extension;
  return "bin";
}

bool dropped_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Slashes and backslashes are not listed because the caller has already cut the name after the
// last of them.
bool replaced_character(char32_t c) {
  return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

std::size_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// Precondition: s is valid UTF-8, since the decoded result is used without a check.
std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto cp = decode_utf8_at(s, i);
    units += utf16_units(cp->first);
    i += cp->second;
  }
  return units;
}

bool reserved_device_name(std::string_view name) {
  // Only the part before the first dot counts, so "con.tar.gz" is reserved just as "CON" is, while
  // "COM0" and "COM10" are not.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Either limit can be reached first: ASCII text hits 180 units at 180 bytes, but three-byte
// characters fill 255 bytes after 85 of them.
constexpr std::size_t kMaxNameUnits = 180;
// The longest file name the file systems of this platform take.
constexpr std::size_t kMaxNameBytes = 255;

// The largest length of at most `limit` bytes that ends a valid UTF-8 text at a character boundary.
std::size_t utf8_boundary_at_most(std::string_view s, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto length = decode_utf8_at(s, i)->second;
    if (i + length > limit) break;
    i += length;
    end = i;
  }
  return end;
}

}  // namespace

Result<HttpUrl> validate_media_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return fail("invalid_media_url");
  HttpUrl& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") return fail("invalid_media_url");
  if (!url.username.empty() || !url.password.empty()) return fail("invalid_media_url");
  // A URL without a port gets its scheme's default, which differs from the required port, so it
  // ends in "media_url_wrong_port".
  const std::uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);
  if (port != kSalesAgentMediaPort) return fail("media_url_wrong_port");
  if (!is_ipv4_loopback(url.host) && url.host != "[::1]") return fail("media_url_not_loopback");
  if (!is_media_route(url.path)) return fail("invalid_media_route");
  if (url.query && !url.query->empty()) {
    // Names and values are compared after decoding, and each pair must match; repeating
    // "download=true" is accepted.
    for (const auto& [name, value] : form_urldecode(*url.query))
      if (name != "download" || value != "true") return fail("invalid_media_query");
  }
  return std::move(url);
}

std::string safe_media_file_name(std::string_view proposed, std::string_view mime_type) {
  const std::string text = utf8_lossy(proposed);
  std::string_view last = text;
  if (const auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last.remove_prefix(cut + 1);

  std::string cleaned;
  for (std::size_t i = 0; i < last.size();) {
    const auto [c, length] = *decode_utf8_at(last, i);
    if (replaced_character(c)) cleaned += '_';
    else if (!dropped_character(c)) cleaned.append(last.substr(i, length));
    i += length;
  }

  // Trimming follows the filter because dropping a control character can expose a space at the
  // end. A name of only dots, such as "..", becomes empty here and takes the fallback.
  std::string name(trim_white_space(cleaned));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) name = "attachment." + std::string(extension_for_mime(mime_type));
  // The underscore goes in before the length check so that it counts towards both limits.
  if (reserved_device_name(name)) name.insert(0, "_");
  if (utf16_length(name) <= kMaxNameUnits && name.size() <= kMaxNameBytes) return name;

  // The stem is cut to fit both limits, the extension kept.
  const auto dot = name.rfind('.');
  // A dot in first position does not start an extension, so a long ".name" is cut as a plain stem.
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string suffix = has_extension ? name.substr(dot) : std::string();
  const std::size_t suffix_units = utf16_length(suffix);
  // The stem gets what the extension leaves: ".pdf" leaves 176 units and 251 bytes. A hundred
  // three-byte characters then stop at 83, giving 249 + 4 = 253 bytes. The zero case keeps the
  // unsigned subtraction from wrapping.
  const std::size_t unit_budget = suffix_units > kMaxNameUnits ? 0 : kMaxNameUnits - suffix_units;
  const std::size_t byte_budget = suffix.size() > kMaxNameBytes ? 0 : kMaxNameBytes - suffix.size();
  const std::string_view stem = has_extension ? std::string_view(name).substr(0, dot) : std::string_view(name);
  std::string out;
  std::size_t units = 0;
  for (std::size_t i = 0; i < stem.size();) {
    const auto [c, length] = *decode_utf8_at(stem, i);
    // Both budgets are tested before a character is added, so it goes in whole or not at all.
    if (units + utf16_units(c) > unit_budget || out.size() + length > byte_budget) break;
    units += utf16_units(c);
    out.append(stem.substr(i, length));
    i += length;
  }
  out += suffix;
  // An extension longer than a whole name is cut as well, at a character boundary.
  if (out.size() > kMaxNameBytes) out.resize(utf8_boundary_at_most(out, kMaxNameBytes));
  return out;
}

}  // namespace tovik::core
