// The release preflight: may a release go ahead, given the installed agent version and the application's own
// version? And the requirement language of requires.app (comparators such as ">=0.5.0 <0.7.0", "^1.2", "1.2.*").
//
// Both tests fail open: a text that does not parse logs a WARN ending in "(R4)" and lets the release through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/semver.h"

namespace tovik::component {

inline constexpr std::string_view kPreflightLogTarget = "vantor_tovik_lib::component::preflight";

struct Comparator {
  enum class Op : std::uint8_t { exact, greater, greater_eq, less, less_eq, tilde, caret, wildcard };
  Op op = Op::caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;  // only with a minor
  std::string pre;                     // only with a patch
};

// All comparators must hold; none is the match-all requirement. At most 32.
struct VersionReq {
  std::vector<Comparator> comparators;
};

// The text of requires.app: split at runs of Unicode white space, joined with ", ", then parsed, so white space
// separates comparators and ">= 1.0.0" or ">=1.0.0, <2.0.0" do not parse.
Result<VersionReq> parse_version_req(std::string_view text);
// Every comparator holds, and a version with a pre-release has a comparator naming its major.minor.patch with a
// pre-release of its own. Build metadata plays no part.
bool version_matches(const VersionReq& req, const core::SemVer& version);

// Whether installed orders below min_supported (core::compare_with_build: build metadata decides last). Both texts
// are trimmed; errors "parse minSupportedVersion {}" or "parse installed version {}" with the text as passed, over
// the parser's error. The minimum is parsed first.
Result<bool> version_below_min_supported(std::string_view min_supported, std::string_view installed);

struct PreflightPass {
  friend bool operator==(const PreflightPass&, const PreflightPass&) = default;
};
// The application fails requires.app; both texts as passed in.
struct PreflightBlocked {
  std::string requires_;
  std::string app_version;
  friend bool operator==(const PreflightBlocked&, const PreflightBlocked&) = default;
};
// The installed agent is older than the release's minimum; both texts as passed in.
struct PreflightForceUpdate {
  std::string min_supported;
  std::string installed;
  friend bool operator==(const PreflightForceUpdate&, const PreflightForceUpdate&) = default;
};
using PreflightOutcome = std::variant<PreflightPass, PreflightBlocked, PreflightForceUpdate>;

// Never fails. The force-update test runs when min_supported is given and not empty and installed is given; the
// compatibility test when requires_app is given and not empty, whatever the force-update test found, so that an
// agent below its minimum is never pushed onto an application the release does not support: Blocked wins over
// ForceUpdate. Parse failures log WARN "force-update preflight parse failed; not blocking (R4)" or "requires.app
// preflight parse failed; allowing (R4)" with the field `error` and count as a pass of their test.
PreflightOutcome run_component_preflight(const std::optional<std::string>& requires_app, std::string_view app_version,
                                         const std::optional<std::string>& min_supported,
                                         const std::optional<std::string>& installed);

}  // namespace tovik::component
