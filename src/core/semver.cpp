/*
 * Parses version text into three numbers plus optional pre-release and build strings, prints it
 * back, and orders versions with or without the build part. Parsing validates both strings but
 * stores them whole, so the comparisons split them again at the dots. The comparisons do no checks
 * of their own: the pre-release ordering relies on parsing having refused leading zeros.
 */
#include "core/semver.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/text.h"

namespace tovik::core {
namespace {

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool valid_ident(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The answer has at least one part: "" gives one empty part and "a..b" an empty middle one, which
// is how check_idents refuses both. The parts are views into s, so its storage must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_numeric(s)) return fail("invalid {} number: {:?}", what, std::string(s));
  // A lone "0" passes; "01" does not.
  if (s.size() > 1 && s[0] == '0') return fail("invalid leading zero in {} number", what);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return fail("{} number too large", what);
  return v;
}

Result<void> check_idents(std::string_view s, bool numeric_no_leading_zero, std::string_view what) {
  for (auto id : split(s, '.')) {
    if (!valid_ident(id)) return fail("invalid {} identifier", what);
    if (numeric_no_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0')
      return fail("invalid leading zero in {} identifier", what);
  }
  return {};
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part goes first because it may contain hyphens: in "1.0.0+a-b" the '-' must not
  // start a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    // "1.0.0+" fails here on its empty identifier, so an empty build in a parsed version means
    // there was no '+'.
    TRY(check_idents(v.build, false, "build metadata"));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    TRY(check_idents(v.pre, true, "pre-release"));
  }
  auto nums = split(core, '.');
  if (nums.size() != 3) return fail("invalid version {:?}: expected major.minor.patch", std::string(text));
  v.major = TRY(parse_number(nums[0], "major"));
  v.minor = TRY(parse_number(nums[1], "minor"));
  v.patch = TRY(parse_number(nums[2], "patch"));
  return v;
}

Result<SemVer> SemVer::parse_trimmed(std::string_view text) { return parse(trim_white_space(text)); }

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Ignores build, so versions that differ only there compare equal.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0-rc < 1.0.0.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto pa = split(a.pre, '.');
  auto pb = split(b.pre, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = is_numeric(pa[i]), nb = is_numeric(pb[i]);
    if (na && nb) {
      // Without leading zeros the longer number is the larger, so "9" < "10" needs no conversion
      // and cannot overflow.
      if (pa[i].size() != pb[i].size()) return pa[i].size() <=> pb[i].size();
      if (auto c = pa[i].compare(pb[i]); c != 0) return c <=> 0;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pa[i].compare(pb[i]); c != 0) {
      return c <=> 0;
    }
  }
  // All shared identifiers are equal, so the longer list wins: alpha < alpha.1.
  return pa.size() <=> pb.size();
}

std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b) {
  if (auto c = a <=> b; c != 0) return c;
  // false orders before true, so 1.0.0 < 1.0.0+1.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  auto ba = split(a.build, '.');
  auto bb = split(b.build, '.');
  for (size_t i = 0; i < ba.size() && i < bb.size(); ++i) {
    bool na = is_numeric(ba[i]), nb = is_numeric(bb[i]);
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    if (na) {
      // Build identifiers may have leading zeros, so these are stripped before lengths are
      // compared: "007" becomes "7", below "10". For all zeros the search gives npos, which min
      // turns into the size; substr would throw otherwise.
      auto sa = ba[i].substr(std::min(ba[i].find_first_not_of('0'), ba[i].size()));
      auto sb = bb[i].substr(std::min(bb[i].find_first_not_of('0'), bb[i].size()));
      if (sa.size() != sb.size()) return sa.size() <=> sb.size();
      if (auto c = sa.compare(sb); c != 0) return c <=> 0;
      // Equal values still differ by their zeros: "1" < "01".
      if (ba[i].size() != bb[i].size()) return ba[i].size() <=> bb[i].size();
    } else if (auto c = ba[i].compare(bb[i]); c != 0) {
      return c <=> 0;
    }
  }
  return ba.size() <=> bb.size();
}

}  // namespace tovik::core
