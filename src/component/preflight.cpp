/*
 * Parses version requirements such as ">=1.2.0 <2", tests versions against them, and combines that
 * with the minimum-version check into one preflight outcome. A requirement passes through
 * join_pieces, then a Reader that read_comparator moves along, and ends as a list of comparators
 * that must all hold. Errors travel up as Results as far as the preflight, which logs them and
 * does not block.
 */
#include "component/preflight.h"

#include <charconv>

#include "core/log.h"
#include "core/text.h"

namespace tovik::component {
namespace {

using core::SemVer;
using Op = Comparator::Op;

constexpr std::size_t kMaxComparators = 32;

// requires.app with each run of Unicode white space turned into ", ".
std::string join_pieces(std::string_view text) {
  // ">=1.2.0 <2" becomes ">=1.2.0, <2", so the parser needs to know only commas and plain spaces.
  // Leading and trailing white space vanishes, because a separator is written only between two
  // pieces.
  std::string out;
  std::size_t i = 0;
  std::size_t piece = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (piece == std::string_view::npos) return;
    if (!out.empty()) out += ", ";
    out += text.substr(piece, end - piece);
    piece = std::string_view::npos;
  };
  while (i < text.size()) {
    auto cp = core::decode_utf8_at(text, i);
    // A byte that does not decode is stepped over singly and stays in its piece, so the parser
    // gets to refuse it.
    std::size_t len = cp ? cp->second : 1;
    if (cp && core::is_white_space(cp->first)) {
      flush(i);
    } else if (piece == std::string_view::npos) {
      piece = i;
    }
    i += len;
  }
  flush(text.size());
  return out;
}

bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// A cursor over the joined text.
struct Reader {
  // A view only: the joined text must outlive the reader.
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  // NUL at the end belongs to none of the character classes tested, so the scanning loops stop
  // there without a bounds check of their own.
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(std::string_view t) {
    if (s.substr(i).starts_with(t)) {
      i += t.size();
      return true;
    }
    return false;
  }
  void skip_spaces() {
    while (peek() == ' ') ++i;
  }

  Result<std::uint64_t> number() {
    std::size_t start = i;
    while (is_digit(peek())) ++i;
    std::string_view digits = s.substr(start, i - start);
    if (digits.empty()) return fail("unexpected character {} while parsing a version number", describe(start));
    // "0" alone is a number, "01" is refused.
    if (digits.size() > 1 && digits[0] == '0') return fail("invalid leading zero in version number {}", digits);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars reports overflow past 18446744073709551615 in ec.
    if (ec != std::errc() || p != digits.data() + digits.size()) return fail("version number {} too large", digits);
    return v;
  }
  // A number, or nothing for a wildcard.
  Result<std::optional<std::uint64_t>> number_or_wildcard() {
    if (is_wildcard(peek())) {
      ++i;
      return std::optional<std::uint64_t>();
    }
    return std::optional<std::uint64_t>(TRY(number()));
  }
  // The identifiers after "-" or "+", checked by the version parser's rules.
  Result<std::string> identifiers(bool pre) {
    std::size_t start = i;
    while (is_ident_char(peek())) ++i;
    std::string text(s.substr(start, i - start));
    // The text is put behind a dummy 0.0.0 and parsed as a whole version, so requirements and
    // versions accept the same identifiers. An empty text fails here too.
    auto probe = SemVer::parse(pre ? "0.0.0-" + text : "0.0.0+" + text);
    if (!probe) return fail(std::move(probe.error()).context(pre ? "invalid pre-release" : "invalid build metadata"));
    return text;
  }
  std::string describe(std::size_t at) const {
    if (at >= s.size()) return "end of input";
    return core::debug_quote(s.substr(at, 1));
  }
};

Result<Comparator> read_comparator(Reader& r) {
  Comparator c;
  bool has_op = true;
  // The two-character operators are tried first; otherwise ">=1" would be read as ">" followed by
  // a stray "=".
  if (r.eat(">=")) {
    c.op = Op::greater_eq;
  } else if (r.eat("<=")) {
    c.op = Op::less_eq;
  } else if (r.eat(">")) {
    c.op = Op::greater;
  } else if (r.eat("<")) {
    c.op = Op::less;
  } else if (r.eat("=")) {
    c.op = Op::exact;
  } else if (r.eat("~")) {
    c.op = Op::tilde;
  } else if (r.eat("^")) {
    c.op = Op::caret;
  } else {
    has_op = false;
  }
  r.skip_spaces();
  c.major = TRY(r.number());
  bool wild = false;
  if (r.eat(".")) {
    c.minor = TRY(r.number_or_wildcard());
    wild = !c.minor;
    if (r.eat(".")) {
      c.patch = TRY(r.number_or_wildcard());
      // "1.x.3" is refused, while "1.x.x" and "1.x" pass.
      if (wild && c.patch) return fail("unexpected patch number after a wildcard minor");
      wild = wild || !c.patch;
      if (c.patch) {
        if (r.eat("-")) c.pre = TRY(r.identifiers(true));
        // Build metadata is checked and then dropped; it plays no part in matching.
        if (r.eat("+")) TRY(r.identifiers(false));
      }
    }
  }
  // "1.2.*" becomes a wildcard comparator, but ">=1.*" keeps its operator. Without an operator or
  // a wildcard, op keeps the default the Comparator was made with.
  if (!has_op && wild) c.op = Op::wildcard;
  return c;
}

// Parts left out match anything: 1.2.7 satisfies "=1.2". The pre-release must be equal, so
// 1.2.0-rc does not.
bool exact_holds(const Comparator& c, const SemVer& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return v.pre == c.pre;
}

// The pre-release order, in which none is the highest.
std::strong_ordering pre_order(const SemVer& v, const Comparator& c) {
  // Both versions have equal numbers, so the comparison comes down to the pre-release parts alone.
  SemVer a, b;
  a.pre = v.pre;
  b.pre = c.pre;
  return a <=> b;
}

// sign 1: greater; -1: less.
bool beyond(const Comparator& c, const SemVer& v, int sign) {
  auto past = [sign](std::uint64_t a, std::uint64_t b) { return sign > 0 ? a > b : a < b; };
  if (v.major != c.major) return past(v.major, c.major);
  if (!c.minor) return false;
  if (v.minor != *c.minor) return past(v.minor, *c.minor);
  if (!c.patch) return false;
  if (v.patch != *c.patch) return past(v.patch, *c.patch);
  auto order = pre_order(v, c);
  return sign > 0 ? order > 0 : order < 0;
}

// "~1.2.3" takes 1.2.3 and later patches of 1.2 but not 1.3.0; "~1" takes any release with major
// 1.
bool tilde_holds(const Comparator& c, const SemVer& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return pre_order(v, c) >= 0;
}

// The leftmost number that is not 0 must stay the same: "^1.2.3" takes 1.9.0 but not 2.0.0,
// "^0.2.3" takes 0.2.9 but not 0.3.0, and "^0.0.3" takes 0.0.3 but not 0.0.4.
bool caret_holds(const Comparator& c, const SemVer& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  const std::uint64_t m = *c.minor;
  if (!c.patch) return c.major > 0 ? v.minor >= m : v.minor == m;
  const std::uint64_t p = *c.patch;
  if (c.major > 0) {
    if (v.minor != m) return v.minor > m;
    if (v.patch != p) return v.patch > p;
  } else if (m > 0) {
    if (v.minor != m) return false;
    if (v.patch != p) return v.patch > p;
  } else if (v.minor != m || v.patch != p) {
    return false;
  }
  return pre_order(v, c) >= 0;
}

bool holds(const Comparator& c, const SemVer& v) {
  switch (c.op) {
    case Op::exact:
    case Op::wildcard:
      return exact_holds(c, v);
    case Op::greater:
      return beyond(c, v, 1);
    case Op::less:
      return beyond(c, v, -1);
    case Op::greater_eq:
      // exact_holds covers the range that beyond leaves out: 1.2.9 satisfies ">=1.2" through it.
      return exact_holds(c, v) || beyond(c, v, 1);
    case Op::less_eq:
      return exact_holds(c, v) || beyond(c, v, -1);
    case Op::tilde:
      return tilde_holds(c, v);
    case Op::caret:
      return caret_holds(c, v);
  }
  return false;
}

}  // namespace

Result<VersionReq> parse_version_req(std::string_view text) {
  const std::string joined = join_pieces(text);
  Reader r{joined};
  r.skip_spaces();
  VersionReq req;
  if (is_wildcard(r.peek())) {
    ++r.i;
    r.skip_spaces();
    if (!r.done()) return fail("unexpected character {} after wildcard in requirement", r.describe(r.i));
    // A lone "*" gives an empty list, which every version without a pre-release satisfies.
    return req;
  }
  while (true) {
    // Checked before reading, so 32 comparators pass and a 33rd is refused.
    if (req.comparators.size() == kMaxComparators) return fail("excessive number of version comparators");
    req.comparators.push_back(TRY(read_comparator(r)));
    r.skip_spaces();
    if (r.done()) break;
    if (!r.eat(",")) return fail("unexpected character {} in requirement", r.describe(r.i));
    r.skip_spaces();
  }
  return req;
}

bool version_matches(const VersionReq& req, const SemVer& version) {
  for (const auto& c : req.comparators)
    if (!holds(c, version)) return false;
  if (version.pre.empty()) return true;
  // A pre-release also needs a comparator that names a pre-release of the same three numbers.
  // 2.0.0-rc.1 fails ">=1.0.0" although it is higher, and passes ">=2.0.0-beta".
  for (const auto& c : req.comparators) {
    if (c.major == version.major && c.minor == version.minor && c.patch == version.patch && !c.pre.empty()) return true;
  }
  return false;
}

Result<bool> version_below_min_supported(std::string_view min_supported, std::string_view installed) {
  // The minimum is parsed first, so when both texts are bad the error names the minimum.
  auto min = SemVer::parse_trimmed(min_supported);
  if (!min) return fail(std::move(min.error()).context(fmt::format("parse minSupportedVersion {}", min_supported)));
  auto cur = SemVer::parse_trimmed(installed);
  if (!cur) return fail(std::move(cur.error()).context(fmt::format("parse installed version {}", installed)));
  return core::compare_with_build(*cur, *min) < 0;
}

namespace {

// Whether app_version fails requires_app; nothing when either does not parse (logged).
std::optional<bool> app_fails(std::string_view requires_app, std::string_view app_version) {
  auto warn = [](const Error& e) {
    log::warn(kPreflightLogTarget, "requires.app preflight parse failed; allowing (R4)", {{"error", e.message()}});
  };
  auto req = parse_version_req(requires_app);
  if (!req) {
    warn(std::move(req.error()).context(fmt::format("parse requires.app {}", requires_app)));
    return std::nullopt;
  }
  auto app = SemVer::parse_trimmed(app_version);
  if (!app) {
    warn(std::move(app.error()).context(fmt::format("parse app version {}", app_version)));
    return std::nullopt;
  }
  return !version_matches(*req, *app);
}

}  // namespace

PreflightOutcome run_component_preflight(const std::optional<std::string>& requires_app, std::string_view app_version,
                                         const std::optional<std::string>& min_supported,
                                         const std::optional<std::string>& installed) {
  bool below = false;
  // Without an installed version there is nothing to compare, so a minimum alone does not force an
  // update.
  if (min_supported && !min_supported->empty() && installed) {
    auto r = version_below_min_supported(*min_supported, *installed);
    if (r) {
      below = *r;
    } else {
      log::warn(kPreflightLogTarget, "force-update preflight parse failed; not blocking (R4)",
                {{"error", r.error().message()}});
    }
  }
  // The application's requirement is answered first: when both checks fail the outcome is
  // PreflightBlocked, not the forced update. A text that did not parse gives no value and counts
  // as not failing.
  if (requires_app && !requires_app->empty() && app_fails(*requires_app, app_version).value_or(false))
    return PreflightBlocked{*requires_app, std::string(app_version)};
  // below is set only after both optionals were found to hold a value, so reading them here is
  // valid.
  if (below) return PreflightForceUpdate{*min_supported, *installed};
  return PreflightPass{};
}

}  // namespace tovik::component
