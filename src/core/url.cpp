#include "core/url.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.h"

namespace tovik::core {
namespace {

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(unsigned char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}
bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

void percent_encode_into(std::string& out, std::string_view text, const PercentEncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (set.contains(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void form_urlencode_into(std::string& out, std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t space = std::min(text.find(' ', start), text.size());
    percent_encode_into(out, text.substr(start, space - start), kFormUrlencodedSet);
    if (space < text.size()) out.push_back('+');
    start = space + 1;
  }
}

// The percent-decode of one form component, "+" taken as space first; bytes that are not UTF-8 as U+FFFD.
std::string form_decode_component(std::string_view text) {
  std::string plus_as_space(text);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return utf8_lossy(percent_decode(plus_as_space));
}

std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// One part of a dotted IPv4 address: decimal, "0x" hexadecimal or "0" octal. None when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (unsigned char c : part) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) digit = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull + 1) value = 0xFFFFFFFFull + 1;  // too large either way; stop growing
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_on(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return ipv4_number(last).has_value() && (last.starts_with("0x") || last.starts_with("0X"));
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_on(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest = 5 - numbers.size();
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < rest; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// The IPv6 parser and serialiser of the URL Standard (input without the brackets).
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : -1; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (at(i) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(i) != -1 && is_ascii_hex(static_cast<unsigned char>(at(i)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(i))));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return std::nullopt;
      i -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(i) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) ++i;
          else return std::nullopt;
        }
        if (at(i) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(i)))) return std::nullopt;
        while (at(i) != -1 && is_ascii_digit(static_cast<unsigned char>(at(i)))) {
          const int number = at(i) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (at(i) == -1) return std::nullopt;
    } else if (at(i) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> run_start;
  std::size_t run_len = 1;
  for (std::size_t k = 0; k < 8;) {
    std::size_t j = k;
    while (j < 8 && address[j] == 0) ++j;
    if (j - k > run_len) {
      run_start = k;
      run_len = j - k;
    }
    k = j == k ? k + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && address[k] == 0) continue;
    ignore0 = false;
    if (run_start && *run_start == k) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[k]);
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// The host parser; on failure, why names the validation error as the URL Standard's parsers describe it.
std::optional<std::string> parse_host(std::string_view input, std::string_view& why) {
  if (input.starts_with('[')) {
    why = "invalid IPv6 address";
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = ascii_lower(percent_decode(input));
  why = "empty host";
  if (domain.empty()) return std::nullopt;
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (unsigned char c : domain) {
    // Beyond ASCII the host would need IDNA, which is not done here.
    if (c >= 0x80) {
      why = "invalid international domain name";
      return std::nullopt;
    }
    if (c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      why = "invalid domain character";
      return std::nullopt;
    }
  }
  if (ends_in_a_number(domain)) {
    why = "invalid IPv4 address";
    return parse_ipv4(domain);
  }
  return domain;
}

// Takes "user[:password]@" off the front of an authority into url (percent-encoded); whether there was one.
bool take_userinfo(std::string_view& authority, HttpUrl& url) {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t sep = userinfo.find(':');
  url.username = percent_encode(userinfo.substr(0, sep), kUrlUserinfoSet);
  if (sep != std::string_view::npos) url.password = percent_encode(userinfo.substr(sep + 1), kUrlUserinfoSet);
  authority.remove_prefix(at + 1);
  return true;
}

// Where the port's ":" is in host[:port] (a ":" inside brackets belongs to the host); npos when there is none.
std::size_t port_separator(std::string_view authority) {
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    else if (authority[k] == ']') in_brackets = false;
    else if (authority[k] == ':' && !in_brackets) return k;
  }
  return std::string_view::npos;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" || scheme == "wss" ? 443 : 80; }

// The single-dot and double-dot path segments of the URL Standard, percent-encoded dots included.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The components of rest, split on any of separators; empty components and "." vanish.
std::vector<std::string_view> components(std::string_view rest, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of(separators, start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// A Windows path's separators.
constexpr std::string_view kWindowsSeparators = "\\/";

bool is_separator(char c) { return kWindowsSeparators.find(c) != std::string_view::npos; }

// A server name as a URL host: ASCII, none of the characters a host may not hold, lower-cased as a URL parser does.
std::optional<std::string> url_host(std::string_view server) {
  if (server.empty()) return std::nullopt;
  std::string out;
  for (char c : server) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Each component of rest, split at any of separators, as "/" and its encoded text.
std::string append_components(std::string uri, std::string_view rest, std::string_view separators) {
  for (auto part : components(rest, separators)) {
    uri += '/';
    uri += percent_encode(part, kFileUriComponentSet);
  }
  return uri;
}

// C:\rest (the root separator required).
std::optional<std::string> drive_uri(std::string_view path) {
  if (path.size() < 3 || !is_ascii_alpha(path[0]) || path[1] != ':' || !is_separator(path[2])) return std::nullopt;
  std::string uri =
      append_components(fmt::format("file:///{}:", path.substr(0, 1)), path.substr(3), kWindowsSeparators);
  if (!uri.ends_with(':')) return uri;
  return uri + "/";  // the drive's root alone
}

// server\share\rest (after the leading separators).
std::optional<std::string> share_uri(std::string_view path) {
  const std::size_t server_end = path.find_first_of("\\/");
  if (server_end == std::string_view::npos) return std::nullopt;
  auto host = url_host(path.substr(0, server_end));
  if (!host) return std::nullopt;
  std::string_view after = path.substr(server_end + 1);
  std::size_t share_end = after.find_first_of("\\/");
  std::string_view share = after.substr(0, share_end);
  if (share.empty()) return std::nullopt;
  std::string uri = fmt::format("file://{}/{}", *host, percent_encode(share, kFileUriComponentSet));
  if (share_end == std::string_view::npos) return uri;
  return append_components(std::move(uri), after.substr(share_end + 1), kWindowsSeparators);
}

constexpr PercentEncodeSet kC0ControlSet = PercentEncodeSet::c0_control_and("");
constexpr PercentEncodeSet kUrlQuerySet = PercentEncodeSet::c0_control_and(" \"#<>");

// The port after a host: decimal digits up to 65535; empty text is no port.
Result<std::optional<std::uint16_t>> parse_port(std::string_view text) {
  if (text.empty()) return std::optional<std::uint16_t>();
  std::uint32_t port = 0;
  for (unsigned char c : text) {
    if (!is_ascii_digit(c)) return fail("invalid port number");
    port = port * 10 + (c - '0');
    if (port > 65535) return fail("invalid port number");
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port));
}

// The opaque host of a non-special URL: an IPv6 address in brackets, or any text without the forbidden host code
// points, percent-encoded with the C0 control set and keeping its letter case.
Result<std::string> parse_opaque_host(std::string_view input) {
  if (input.starts_with('[')) {
    auto v6 = input.ends_with(']') ? parse_ipv6(input.substr(1, input.size() - 2)) : std::nullopt;
    if (!v6) return fail("invalid IPv6 address");
    return std::move(*v6);
  }
  constexpr std::string_view kForbidden = " #/:<>?@[\\]^|";
  for (unsigned char c : input) {
    if (c == 0 || c == '\t' || c == '\n' || c == '\r' ||
        kForbidden.find(static_cast<char>(c)) != std::string_view::npos)
      return fail("invalid host character");
  }
  return percent_encode(input, kC0ControlSet);
}

// The path of a non-special URL after its host (or after "scheme:" when it starts with "/"): segments split at "/"
// only, "." and ".." resolved, each segment percent-encoded with the path set.
std::string non_special_path(std::string_view path) {
  if (path.empty()) return {};
  path.remove_prefix(1);  // the "/" that starts it
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    const std::size_t sep = path.find('/', start);
    const bool last = sep == std::string_view::npos;
    const std::string buffer =
        percent_encode(path.substr(start, last ? std::string_view::npos : sep - start), kUrlPathSet);
    if (double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(buffer);
    }
    if (last) break;
    start = sep + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// A URL of a scheme that is not special ("tovik:..."), rest being the text after "scheme:". With "//" it has an
// authority (user info, an opaque host that may be empty, a port with no default) and a path split at "/" only;
// with one "/" a path and no host; otherwise an opaque path.
Result<HttpUrl> parse_non_special(std::string_view rest, HttpUrl url) {
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), kUrlFragmentSet);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = percent_encode(rest.substr(q + 1), kUrlQuerySet);
    rest = rest.substr(0, q);
  }
  url.has_host = false;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t auth_end = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, auth_end);
    rest.remove_prefix(auth_end);
    if (take_userinfo(authority, url) && authority.empty()) return fail("empty host");
    const std::size_t port_at = port_separator(authority);
    const std::string_view host_text = authority.substr(0, port_at);
    if (host_text.empty() && port_at != std::string_view::npos) return fail("empty host");
    auto host = TRY(parse_opaque_host(host_text));
    url.host = std::move(host);
    url.has_host = true;
    if (port_at != std::string_view::npos) url.port = TRY(parse_port(authority.substr(port_at + 1)));
    url.path = non_special_path(rest);
  } else if (rest.starts_with('/')) {
    url.path = non_special_path(rest);
  } else {
    url.opaque_path = true;
    url.path = percent_encode(rest, kC0ControlSet);
  }
  return url;
}

}  // namespace

std::string percent_encode(std::string_view text, const PercentEncodeSet& set) {
  std::string out;
  out.reserve(text.size());
  percent_encode_into(out, text, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// application/x-www-form-urlencoded.

std::string form_urlencode(std::string_view text) {
  std::string out;
  form_urlencode_into(out, text);
  return out;
}

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    form_urlencode_into(out, name);
    out.push_back('=');
    form_urlencode_into(out, value);
  }
  return out;
}

FormPairs form_urldecode(std::string_view query) {
  FormPairs out;
  for (std::string_view piece : split_on(query, '&')) {
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const auto name = piece.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_decode_component(name), form_decode_component(value));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// http and https URLs.

Result<HttpUrl> parse_url(std::string_view raw) {
  if (raw.size() > 0xFFFFFFFFull) return fail("URLs more than 4 GB are not supported");
  std::size_t b = 0;
  std::size_t e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }

  HttpUrl url;
  const std::size_t colon = in.find(':');
  const auto scheme_char = [](unsigned char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  };
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(static_cast<unsigned char>(in[0])) ||
      !std::all_of(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(colon),
                   [&](char c) { return scheme_char(static_cast<unsigned char>(c)); })) {
    return fail("relative URL without a base");
  }
  url.scheme = ascii_lower(std::string_view(in).substr(0, colon));
  if (!special_scheme(url.scheme)) return parse_non_special(std::string_view(in).substr(colon + 1), std::move(url));

  std::size_t i = colon + 1;
  while (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
  std::size_t auth_end = in.find_first_of("/\\?#", i);
  if (auth_end == std::string::npos) auth_end = in.size();
  std::string_view authority = std::string_view(in).substr(i, auth_end - i);

  take_userinfo(authority, url);

  // host[:port], a ":" inside brackets belonging to the host.
  const std::size_t port_at = port_separator(authority);
  const std::string_view host_text = authority.substr(0, port_at);
  if (host_text.empty()) return fail("empty host");
  std::string_view why;
  auto host = parse_host(host_text, why);
  if (!host) return fail("{}", why);
  url.host = std::move(*host);
  if (port_at != std::string_view::npos) {
    const std::string_view port_text = authority.substr(port_at + 1);
    std::uint32_t port = 0;
    for (unsigned char c : port_text) {
      if (!is_ascii_digit(c)) return fail("invalid port number");
      port = port * 10 + (c - '0');
      if (port > 65535) return fail("invalid port number");
    }
    if (!port_text.empty() && port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }

  // The path: segments split at "/" or "\", "." and ".." resolved.
  std::size_t path_end = in.find_first_of("?#", auth_end);
  if (path_end == std::string::npos) path_end = in.size();
  std::string_view path = std::string_view(in).substr(auth_end, path_end - auth_end);
  if (!path.empty()) path.remove_prefix(1);  // the "/" or "\" that starts it
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    std::size_t sep = path.find_first_of("/\\", start);
    const bool last = sep == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? std::string_view::npos : sep - start);
    const std::string buffer = percent_encode(segment, kUrlPathSet);
    if (double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(buffer);
    }
    if (last) break;
    start = sep + 1;
  }
  for (const auto& s : segments) url.path += "/" + s;

  if (path_end < in.size() && in[path_end] == '?') {
    std::size_t query_end = in.find('#', path_end);
    if (query_end == std::string::npos) query_end = in.size();
    url.query =
        percent_encode(std::string_view(in).substr(path_end + 1, query_end - path_end - 1), kUrlSpecialQuerySet);
    path_end = query_end;
  }
  if (path_end < in.size() && in[path_end] == '#') {
    url.fragment = percent_encode(std::string_view(in).substr(path_end + 1), kUrlFragmentSet);
  }
  return url;
}

std::optional<HttpUrl> parse_http_url(std::string_view input) {
  auto url = parse_url(input);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  return std::move(*url);
}

std::string serialize_url(const HttpUrl& url) {
  std::string out = url.scheme + ":";
  if (url.has_host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (!url.opaque_path && url.path.starts_with("//")) {
    out += "/.";  // so that the first empty segment is not read back as a host
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

Result<RequestTarget> parse_request_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return fail("invalid request target: it does not start with \"/\"");
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return fail("invalid request target: a space or control character");
  }
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  RequestTarget url;
  std::string_view path = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    url.query = std::string(target.substr(q + 1));
  }
  // Dot segments resolve as a browser resolves them ("/a/./b" is "/a/b", "/a/../b" is "/b").
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  bool trailing = false;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    trailing = false;
    if (single_dot(seg)) {
      trailing = true;
    } else if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      trailing = true;
    } else {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  for (auto seg : segments) {
    url.path.push_back('/');
    url.path += seg;
  }
  if (trailing || url.path.empty()) url.path.push_back('/');
  return url;
}

// ---------------------------------------------------------------------------------------------------------------
// File URIs.

std::optional<std::string> file_uri_for_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path.front() == '/') {
    // A Linux name may hold "\": only "/" separates.
    std::string uri = append_components("file://", path, "/");
    if (uri == "file://") uri += "/";
    return uri;
  }
  if (path.starts_with("\\\\?\\")) {
    std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && iequals(rest.substr(0, 3), "unc") && is_separator(rest[3]))
      return share_uri(rest.substr(4));
    return drive_uri(rest);
  }
  if (path.starts_with("\\\\.\\") || path.starts_with("\\\\./")) return std::nullopt;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return share_uri(path.substr(2));
  return drive_uri(path);
}

}  // namespace tovik::core
