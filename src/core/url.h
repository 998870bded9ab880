// URL text: percent-encoding with the encode sets its callers use, the application/x-www-form-urlencoded format
// both ways, the parser and serialiser of http and https URLs after the WHATWG URL Standard, the path and query of
// an HTTP request target, and file URIs for absolute paths.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tovik::core {

// The bytes that percent-encoding writes as "%XX" (upper-case hex); every other byte is written as it is.
class PercentEncodeSet {
 public:
  // The URL Standard's C0 control percent-encode set (bytes below 0x20 and above 0x7E) and the bytes of extra.
  static constexpr PercentEncodeSet c0_control_and(std::string_view extra) {
    PercentEncodeSet set;
    for (unsigned b = 0; b < 256; ++b) set.bits_[b] = b < 0x20 || b > 0x7E;
    for (char c : extra) set.bits_[static_cast<unsigned char>(c)] = true;
    return set;
  }
  // Every byte but the ASCII letters and digits and the bytes of kept.
  static constexpr PercentEncodeSet all_but_alphanumerics_and(std::string_view kept) {
    PercentEncodeSet set;
    for (unsigned b = 0; b < 256; ++b) {
      const bool alphanumeric = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
      set.bits_[b] = !alphanumeric;
    }
    for (char c : kept) set.bits_[static_cast<unsigned char>(c)] = false;
    return set;
  }

  constexpr bool contains(unsigned char byte) const { return bits_[byte]; }

 private:
  std::array<bool, 256> bits_{};
};

// The URL Standard's sets for the parts of an http(s) URL.
inline constexpr PercentEncodeSet kUrlFragmentSet = PercentEncodeSet::c0_control_and(" \"<>`");
inline constexpr PercentEncodeSet kUrlSpecialQuerySet = PercentEncodeSet::c0_control_and(" \"#<>'");
inline constexpr PercentEncodeSet kUrlPathSet = PercentEncodeSet::c0_control_and(" \"#<>?`{}");
inline constexpr PercentEncodeSet kUrlUserinfoSet = PercentEncodeSet::c0_control_and(" \"#<>?`{}/:;=@[\\]^|");
// One component of a file URI's path: the path set with "%", "/" and "\" added, so the component comes back whole
// (a "\" inside a Linux file name is not read as a separator by the other side).
inline constexpr PercentEncodeSet kFileUriComponentSet = PercentEncodeSet::c0_control_and(" \"#%/<>?\\`{}");
// Everything but RFC 3986's unreserved characters A-Z a-z 0-9 - . _ ~ (values put into a query or a fragment by
// hand, such as the OAuth parameters).
inline constexpr PercentEncodeSet kUnreservedKeptSet = PercentEncodeSet::all_but_alphanumerics_and("-._~");
// application/x-www-form-urlencoded: everything but A-Z a-z 0-9 * - . _ (form_urlencode writes space as "+").
inline constexpr PercentEncodeSet kFormUrlencodedSet = PercentEncodeSet::all_but_alphanumerics_and("*-._");

std::string percent_encode(std::string_view text, const PercentEncodeSet& set);
// Each "%" followed by two hex digits (either letter case) as its byte; any other "%" stays. Bytes in, bytes out:
// no UTF-8 check.
std::string percent_decode(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// application/x-www-form-urlencoded, as the WHATWG URL Standard writes and reads it.

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One name or value: kFormUrlencodedSet, space as "+".
std::string form_urlencode(std::string_view text);
// "name=value" for each pair, joined by "&".
std::string form_urlencode(const FormPairs& pairs);
// The pairs of a query in order: split at "&" (empty pieces skipped), name and value split at the first "=" (no
// "=": an empty value), "+" as space, escapes decoded, bytes that are not UTF-8 replaced by U+FFFD.
FormPairs form_urldecode(std::string_view query);

// ---------------------------------------------------------------------------------------------------------------
// http, https, ws and wss URLs after the WHATWG URL Standard.

struct HttpUrl {
  std::string scheme;  // "http", "https", "ws" or "wss" (parse_url: any scheme)
  std::string username;
  std::string password;
  std::string host;                     // serialised: a domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;    // none for the scheme's default port
  std::string path;                     // serialised, starts with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Parses an absolute URL. The special schemes http, https, ws and wss are parsed whole; a URL of any other scheme
// is read no further than its scheme (the rest of the answer stays empty). A failure is the parser's description:
// "empty host", "invalid international domain name" (a host beyond ASCII: no IDNA here), "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character", "relative URL without a base"
// (no scheme) or "URLs more than 4 GB are not supported".
Result<HttpUrl> parse_url(std::string_view input);
// An absolute http or https URL; none when the parser fails or the scheme is another.
std::optional<HttpUrl> parse_http_url(std::string_view input);
// The URL serialiser.
std::string serialize_url(const HttpUrl& url);

// The path (dot segments resolved as a browser resolves them, otherwise as it is) and query (without "?") of an
// origin-form HTTP request target. Fails with the reason when the target does not start with "/", or holds a
// space or a control character. A fragment is dropped.
struct RequestTarget {
  std::string path;
  std::optional<std::string> query;
};
Result<RequestTarget> parse_request_target(std::string_view target);

// ---------------------------------------------------------------------------------------------------------------
// File URIs.

// A file URI for an absolute path, or none. A path beginning with "/" is a Linux path: only "/" separates, and a
// "\" inside a name stays in its component. A Windows path needs a drive with its root (C:\d\f), a UNC share
// (\\server\share\f) or their verbatim forms (\\?\C:\..., \\?\UNC\...), with "\" and "/" both separating. Empty
// components and "." vanish, ".." stays. Each component is percent-encoded with kFileUriComponentSet (so a "\"
// is written %5C); a server name must be ASCII without the characters a host may not hold, and is lower-cased.
std::optional<std::string> file_uri_for_path(std::string_view path);

}  // namespace tovik::core
