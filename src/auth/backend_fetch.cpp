#include "auth/backend_fetch.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "context/event_names.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/log.h"
#include "core/text.h"

namespace tovik::auth {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib::commands";
// Relative paths are parsed against this origin; it is never part of what is sent.
constexpr std::string_view kPlaceholderOrigin = "http://placeholder.invalid";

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

// The percent-encode sets of the URL Standard, by the extra characters each adds to the C0 control set (bytes
// below 0x20 and above 0x7E).
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

void percent_encode_into(std::string& out, std::string_view text, std::string_view set) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E || set.find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}
std::string percent_encode(std::string_view text, std::string_view set) {
  std::string out;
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

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return ipv4_number(last).has_value() && (last.starts_with("0x") || last.starts_with("0X"));
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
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

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = ascii_lower(percent_decode(input));
  if (domain.empty()) return std::nullopt;
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (unsigned char c : domain) {
    // Beyond ASCII the host would need IDNA, which is not done here.
    if (c < 0x20 || c >= 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return std::nullopt;
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

std::optional<HttpUrl> parse_http_url_whatwg(std::string_view raw) {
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
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(static_cast<unsigned char>(in[0]))) {
    return std::nullopt;
  }
  url.scheme = ascii_lower(std::string_view(in).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

  std::size_t i = colon + 1;
  while (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
  std::size_t auth_end = in.find_first_of("/\\?#", i);
  if (auth_end == std::string::npos) auth_end = in.size();
  std::string_view authority = std::string_view(in).substr(i, auth_end - i);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t sep = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, sep), kUserinfoSet);
    if (sep != std::string_view::npos) url.password = percent_encode(userinfo.substr(sep + 1), kUserinfoSet);
    authority.remove_prefix(at + 1);
  }

  // host[:port], a ":" inside brackets belonging to the host.
  std::size_t port_at = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    else if (authority[k] == ']') in_brackets = false;
    else if (authority[k] == ':' && !in_brackets) {
      port_at = k;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_at);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (port_at != std::string_view::npos) {
    const std::string_view port_text = authority.substr(port_at + 1);
    std::uint32_t port = 0;
    for (unsigned char c : port_text) {
      if (!is_ascii_digit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
      if (port > 65535) return std::nullopt;
    }
    const std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
    if (!port_text.empty() && port != default_port) url.port = static_cast<std::uint16_t>(port);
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
    const std::string buffer = percent_encode(segment, kPathSet);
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
    url.query = percent_encode(std::string_view(in).substr(path_end + 1, query_end - path_end - 1), kSpecialQuerySet);
    path_end = query_end;
  }
  if (path_end < in.size() && in[path_end] == '#') {
    url.fragment = percent_encode(std::string_view(in).substr(path_end + 1), kFragmentSet);
  }
  return url;
}

std::string serialize_url(const HttpUrl& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.host;
  if (url.port) out += fmt::format(":{}", *url.port);
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::vector<std::string> form_urlencoded_names(std::string_view query) {
  std::vector<std::string> names;
  for (std::string_view pair : split(query, '&')) {
    if (pair.empty()) continue;
    std::string name(pair.substr(0, pair.find('=')));
    for (char& c : name) {
      if (c == '+') c = ' ';
    }
    names.push_back(percent_decode(name));
  }
  return names;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string append_subscription_email(std::string_view path, std::optional<std::string_view> email) {
  if (!email) return std::string(path);
  const std::string_view trimmed = core::trim_white_space(*email);
  if (trimmed.empty()) return std::string(path);

  const bool absolute = path.starts_with("http://") || path.starts_with("https://");
  std::string text;
  if (absolute) {
    text = path;
  } else {
    text = kPlaceholderOrigin;
    if (!path.starts_with('/')) text += '/';
    text += path;
  }
  auto url = parse_http_url_whatwg(text);
  if (!url || url->path != kSubscriptionPath) return std::string(path);
  if (url->query) {
    for (const auto& name : form_urlencoded_names(*url->query)) {
      if (name == "email") return std::string(path);
    }
  }
  const std::string pair = "email=" + form_urlencode(trimmed);
  url->query = (!url->query || url->query->empty()) ? pair : *url->query + "&" + pair;
  if (absolute) return serialize_url(*url);
  return url->path + "?" + *url->query;
}

ProxyFetchResult not_logged_in_reply() {
  nlohmann::ordered_json body{{"code", "401"}, {"message", "Not logged in, please login first"}, {"state", "fail"}};
  return ProxyFetchResult{401, false, json::dump_compact(body)};
}

rt::Task<Result<ProxyFetchResult>> tovik_api_fetch(shell::Shell& shell, state::AppState& state, std::string path,
                                                   std::optional<ProxyFetchInit> init,
                                                   std::shared_ptr<const HttpClient> client) {
  // A copy: no lock is held while the request is under way.
  const std::optional<state::CurrentUser> user = co_await state.current_user.get();
  if (!user) {
    log::warn(kTarget, "tovik api request blocked because no user token is available", {{"path", path}});
    co_return not_logged_in_reply();
  }
  std::string sent_path = append_subscription_email(path, user->email);
  ProxyFetchInit use = init ? std::move(*init) : ProxyFetchInit{};
  std::optional<std::string> token = user->token;
  // The task is made first and then awaited: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto request = client ? tovik_api_request(std::move(client), std::move(use), sent_path, std::move(token))
                        : tovik_api_request(std::move(use), sent_path, std::move(token));
  auto reply = co_await std::move(request);
  if (reply) co_return std::move(*reply);
  if (reply.error().kind() == AuthError::Kind::TokenExpired) {
    log::warn(kTarget, "tovik backend reported token expired", {{"path", sent_path}});
    shell.emit(context::kForceSignOutEvent, nlohmann::ordered_json::object());
    co_return fail("token expired");
  }
  co_return std::unexpected(reply.error().to_error());
}

rt::Task<Result<nlohmann::ordered_json>> tovik_api_fetch_command(command::CommandCall& call) {
  const auto args = call.args();
  auto path = CO_TRY(args.get<std::string>("path"));
  auto init = CO_TRY(args.opt<ProxyFetchInit>("init"));
  auto state = CO_TRY(args.state<state::AppState>(*call.shell, "state"));
  auto fetched = tovik_api_fetch(*call.shell, *state, std::move(path), std::move(init));
  auto result = co_await std::move(fetched);
  const ProxyFetchResult reply = CO_TRY(std::move(result));
  co_return json::to_json(reply);
}

}  // namespace tovik::auth
