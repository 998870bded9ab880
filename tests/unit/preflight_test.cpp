// Versions with the build tie-break, the requirement language of requires.app and the release preflight.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "component/preflight.h"
#include "core/semver.h"
#include "support/child_io.h"
#include "support/forked.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;
using core::SemVer;

TEST(VersionOrder, TrimsUnicodeWhiteSpaceOnly) {
  struct Row {
    const char* text;
    bool ok;
  };
  // White space is stripped at both ends only, U+00A0 and U+3000 included; what is left has to be
  // a full version, so an inner blank, a leading v or a missing part is refused. Each number has
  // to fit 64 bits: 18446744073709551615 is taken, one more is refused rather than wrapped. A
  // leading zero is refused in a numeric pre-release part but allowed in build metadata.
  const Row rows[] = {
      {" 1.2.3\t", true},
      {"\u00a01.2.3\u3000", true},
      {"\n1.2.3-rc.1+b.01\n", true},
      {"v1.2.3", false},
      {"1.2", false},
      {"1. 2.3", false},
      {"1.2.3 +b", false},
      {"   ", false},
      {"18446744073709551616.0.0", false},
      {"1.2.3+b+c", false},
      {"1.2.3-01", false},
      {"1.2.3+01", true},
      {"18446744073709551615.0.0", true},
  };
  for (const auto& r : rows) EXPECT_EQ(SemVer::parse_trimmed(r.text).has_value(), r.ok) << r.text;
}

// With equal precedence, no build metadata sorts below any. Numeric parts compare by value first
// and then by length, so +1 < +01 < +001 < +2; a numeric part is below one with letters (+10 <
// +a), and a list is below a longer one that begins with it (+a < +a.0).
TEST(VersionOrder, BuildMetadataBreaksTies) {
  // Each below the next.
  const char* ascending[] = {"1.0.0-rc.1", "1.0.0",   "1.0.0+0",  "1.0.0+00", "1.0.0+1", "1.0.0+01",
                             "1.0.0+001",  "1.0.0+2", "1.0.0+02", "1.0.0+10", "1.0.0+a", "1.0.0+a.0",
                             "1.0.0+a.b",  "1.0.0+b", "1.0.0+b-", "1.0.1"};
  // Only neighbours are compared, each pair both ways, so a version added to the list has to go in
  // at its sorted place.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *SemVer::parse(ascending[i]);
    auto b = *SemVer::parse(ascending[i + 1]);
    EXPECT_TRUE(core::compare_with_build(a, b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(core::compare_with_build(b, a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Identical metadata gives a real tie, leading zero included.
  EXPECT_TRUE(core::compare_with_build(*SemVer::parse("1.0.0+a.01"), *SemVer::parse("1.0.0+a.01")) == 0);
  // The standard precedence still ignores it.
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
}

TEST(VersionOrder, BelowMinSupported) {
  struct Row {
    const char* min;
    const char* installed;
    const char* answer;  // "yes", "no" or the error's message
  };
  // The minimum is parsed first, so when both texts are bad the error names the minimum. Messages
  // quote the text as given, with its blanks. Build metadata counts here too: 1.0.0 is below
  // 1.0.0+build.1, while 1.0.0+b is not below 1.0.0+a.
  const Row rows[] = {
      {"0.5.0", "0.4.9", "yes"},
      {"0.5.0", "0.5.0", "no"},
      {"1.0.0", "1.0.0-rc.1", "yes"},
      {"1.0.0+build.1", "1.0.0", "yes"},
      {"1.0.0+a", "1.0.0+b", "no"},
      {"  0.5.0 ", "0.4.0", "yes"},
      {"0.5", "0.4.0", "parse minSupportedVersion 0.5"},
      {"0.5", "bad", "parse minSupportedVersion 0.5"},
      {" 0.5.0", " x ", "parse installed version  x "},
      {"0.5.0", "", "parse installed version "},
  };
  for (const auto& r : rows) {
    auto got = version_below_min_supported(r.min, r.installed);
    // The three possible results become one string, so a wrong answer and an unexpected error show
    // up in the same comparison.
    std::string answer = got ? (*got ? "yes" : "no") : got.error().message();
    EXPECT_EQ(answer, r.answer) << r.min << " / " << r.installed;
    if (!got) {
      EXPECT_GT(got.error().chain().size(), 1u) << "the parser's error is the cause";
    }
  }
}

TEST(VersionReq, ParsesOrRefuses) {
  std::string many;
  // Gives ">=0.0.0 >=0.0.1 ... >=0.0.31", which is 32 comparators and still accepted; the last row
  // adds one more and is refused.
  for (int i = 0; i < 32; ++i) many += (i ? " " : "") + std::string(">=0.0.") + std::to_string(i);
  struct Row {
    std::string text;
    int comparators;  // -1: refused
  };
  // A lone wildcard parses to no comparators at all. Comparators are separated by white space or
  // by a comma, but not by a comma and a blank together, and no blank may follow an operator.
  // After a wildcard part only wildcards may come: 1.*.* is taken, 1.*.3 is not.
  const Row rows[] = {
      {"*", 0},
      {"  X  ", 0},
      {"x", 0},
      {"*, 1.0.0", -1},
      {"* 1.0.0", -1},
      {"*1", -1},
      {">=0.5.0 <0.7.0", 2},
      {">=0.5.0,<0.7.0", 2},
      {">=0.5.0\u3000\t<0.7.0", 2},
      {">= 0.5.0", -1},
      {">=0.5.0, <0.7.0", -1},
      {">=0.5.0 || <0.3.0", -1},
      {"1.0.0 - 2.0.0", -1},
      {"   ", -1},
      {"1.2.3-rc.1+build.5", 1},
      {"1.2-rc.1", -1},
      {"1.*.3", -1},
      {"1.*.*", 1},
      {">=1.x", 1},
      {"01.2.3", -1},
      {"1.2.3-01", -1},
      {"v1.2.3", -1},
      {"=1.2.3,~1.2,^0", 3},
      {many, 32},
      {many + " >=1.0.0", -1},
  };
  for (const auto& r : rows) {
    auto got = parse_version_req(r.text);
    // A refusal has to be -1 and not 0, since 0 is the valid count for "*".
    EXPECT_EQ(got ? static_cast<int>(got->comparators.size()) : -1, r.comparators) << r.text;
  }
}

TEST(VersionReq, MatchesByOperator) {
  struct Row {
    const char* req;
    std::vector<const char*> match;
    std::vector<const char*> miss;
  };
  // A bare version acts like one with a caret, which keeps the leftmost non-zero number: ^0.2.3
  // ends before 0.3.0 and ^0.0.3 before 0.0.4. A partial version stands for its whole range, so
  // >1.2 starts at 1.3.0 and <=1.2 still takes 1.2.9. A pre-release matches only if a comparator
  // names a pre-release of the same three numbers: >=0.6.0-beta.0 takes 0.6.0-beta.1 but not
  // 0.7.0-beta.1, and "*" takes none.
  const Row rows[] = {
      {"^1.2.3", {"1.2.3", "1.9.0", "1.2.3+b"}, {"1.2.2", "2.0.0", "1.3.0-rc.1"}},
      {"1.2.3", {"1.2.3", "1.99.0"}, {"2.0.0", "1.2.2"}},
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.3.0", "0.2.2"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.2"}},
      {"^1.2", {"1.2.0", "1.5.0"}, {"1.1.9", "2.0.0"}},
      {"^0.2", {"0.2.0", "0.2.7"}, {"0.3.0"}},
      {"^1", {"1.0.0", "1.9.9"}, {"2.0.0", "0.9.9"}},
      {"0.5", {"0.5.0", "0.5.9"}, {"0.6.0", "0.4.9"}},
      {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.3.0", "1.2.2"}},
      {"~1.2", {"1.2.0", "1.2.9"}, {"1.3.0", "1.1.0"}},
      {"~1", {"1.0.0", "1.9.0"}, {"2.0.0"}},
      {"=1.2", {"1.2.0", "1.2.9"}, {"1.3.0"}},
      {"1.2.*", {"1.2.0", "1.2.9"}, {"1.3.0"}},
      {"1.x", {"1.0.0", "1.7.3"}, {"2.0.0"}},
      {">1.2", {"1.3.0", "2.0.0"}, {"1.2.9"}},
      {">1.2.3", {"1.2.4"}, {"1.2.3"}},
      {"<=1.2", {"1.2.9", "0.1.0"}, {"1.3.0"}},
      {"<1.2", {"1.1.9"}, {"1.2.0"}},
      {">=1.2.*", {"1.2.0", "1.3.0"}, {"1.1.9"}},
      {">=0.5.0 <0.7.0", {"0.5.5", "0.6.9"}, {"0.7.0", "0.4.9"}},
      {"*", {"0.0.0", "9.9.9"}, {"0.6.0-beta.1"}},
      {">=0.5.0", {"0.6.0"}, {"0.6.0-beta.1"}},
      {">=0.6.0-beta.0", {"0.6.0-beta.1", "0.6.0", "0.7.0"}, {"0.6.0-alpha", "0.7.0-beta.1"}},
      {"=1.0.0-rc.1", {"1.0.0-rc.1", "1.0.0-rc.1+b"}, {"1.0.0", "1.0.0-rc.2"}},
      {"<1.0.0-rc.2", {"1.0.0-rc.1", "0.9.0"}, {"1.0.0-rc.2", "1.0.0"}},
      {"~1.2.3-beta", {"1.2.3-beta.2", "1.2.3", "1.2.4"}, {"1.2.3-alpha", "1.2.4-beta"}},
      {"^1.2.3-beta", {"1.2.3-beta.2", "1.3.0"}, {"1.3.0-beta"}},
  };
  for (const auto& r : rows) {
    auto req = parse_version_req(r.req);
    // This has to stop the test, because the loops below dereference the requirement.
    ASSERT_TRUE(req) << r.req << ": " << req.error().text();
    for (auto v : r.match) EXPECT_TRUE(version_matches(*req, *SemVer::parse(v))) << r.req << " ~ " << v;
    for (auto v : r.miss) EXPECT_FALSE(version_matches(*req, *SemVer::parse(v))) << r.req << " !~ " << v;
  }
}

using testing::slurp;

// Turns an outcome into one line of text, which can be passed through a file and compared with the
// table. The bar separates the two fields, as requirements may contain blanks.
std::string describe(const PreflightOutcome& o) {
  if (auto* b = std::get_if<PreflightBlocked>(&o)) return "Blocked[" + b->requires_ + "|" + b->app_version + "]";
  if (auto* f = std::get_if<PreflightForceUpdate>(&o))
    return "ForceUpdate[" + f->min_supported + "|" + f->installed + "]";
  return "Pass";
}

// The two checks fail independently. A text that cannot be parsed is logged as a warning and
// switches off its own check only, so the other one can still block or force an update. When both
// checks object, the block wins.
TEST(Preflight, OutcomesAndWarnings) {
  using O = std::optional<std::string>;
  constexpr const char* kForceWarn = "force-update preflight parse failed; not blocking (R4)";
  constexpr const char* kReqWarn = "requires.app preflight parse failed; allowing (R4)";
  struct Row {
    O requires_app;
    std::string app;
    O min;
    O installed;
    std::string outcome;
    std::vector<std::string> logged;  // each line's expected text, in order; none: nothing logged
  };
  // The limit of 32 comparators seen from outside: with req32 the application 0.0.0 is blocked, as
  // it fails >=0.0.1, and 0.0.31 meets them all. With req33 the same 0.0.0 passes, because the
  // text is refused before anything is compared.
  std::string req32;
  for (int i = 0; i < 32; ++i) req32 += std::string(i ? " " : "") + ">=0.0." + std::to_string(i);
  const std::string req33 = req32 + " >=0.0.32";
  // An empty requirement or minimum counts as not given and logs nothing, while one made of blanks
  // is a parse failure and does log. The installed version differs: absent is silent, but empty is
  // a parse failure.
  const Row rows[] = {
      // Below the minimum: ForceUpdate, unless the application fails requires.app, which blocks.
      {">=9.0.0", "0.5.0", "0.5.0", "0.4.9", "Blocked[>=9.0.0|0.5.0]", {}},
      {">=0.5.0", "0.5.0", "0.5.0", "0.4.9", "ForceUpdate[0.5.0|0.4.9]", {}},
      {std::nullopt, "0.5.0", "0.5.0", "0.4.9", "ForceUpdate[0.5.0|0.4.9]", {}},
      {">= 9.0.0", "0.5.0", "0.5.0", "0.4.9", "ForceUpdate[0.5.0|0.4.9]", {kReqWarn, "parse requires.app >= 9.0.0"}},
      {">=0.5.0", "0.5.0", "0.5.0", "0.5.0", "Pass", {}},
      {">=0.6.0", "0.5.0", "0.5.0", "0.5.0", "Blocked[>=0.6.0|0.5.0]", {}},
      {std::nullopt, "0.5.0", "1.0.0", "1.0.0-rc.1", "ForceUpdate[1.0.0|1.0.0-rc.1]", {}},
      {std::nullopt, "0.5.0", "1.0.0+build.1", "1.0.0", "ForceUpdate[1.0.0+build.1|1.0.0]", {}},
      {std::nullopt, "0.5.0", "1.0.0+a", "1.0.0+b", "Pass", {}},
      {std::nullopt, "0.5.0", " 0.5.0\t", "0.4.9", "ForceUpdate[ 0.5.0\t|0.4.9]", {}},
      {">=0.6.0", "0.5.0", "0.5", "0.4.9", "Blocked[>=0.6.0|0.5.0]", {kForceWarn, "parse minSupportedVersion 0.5"}},
      {std::nullopt, "0.5.0", "0.5.0", "", "Pass", {kForceWarn, "parse installed version "}},
      {std::nullopt, "0.5.0", " ", "0.4.9", "Pass", {kForceWarn, "parse minSupportedVersion  "}},
      {std::nullopt, "0.5.0", "", "0.4.9", "Pass", {}},
      {std::nullopt, "0.5.0", "0.5.0", std::nullopt, "Pass", {}},
      {"", "0.5.0", std::nullopt, std::nullopt, "Pass", {}},
      {"   ", "0.5.0", std::nullopt, std::nullopt, "Pass", {kReqWarn, "parse requires.app    "}},
      {">=0.5.0 <0.7.0", "0.5.5", std::nullopt, std::nullopt, "Pass", {}},
      {">=0.5.0 <0.7.0", "0.7.0", std::nullopt, std::nullopt, "Blocked[>=0.5.0 <0.7.0|0.7.0]", {}},
      {">= 0.5.0", "0.1.0", std::nullopt, std::nullopt, "Pass", {kReqWarn}},
      {">=0.5.0, <0.7.0", "9.0.0", std::nullopt, std::nullopt, "Pass", {kReqWarn}},
      {"*", "0.6.0", std::nullopt, std::nullopt, "Pass", {}},
      {"*", "0.6.0-beta.1", std::nullopt, std::nullopt, "Blocked[*|0.6.0-beta.1]", {}},
      {">=0.5.0", "0.6.0-beta.1", std::nullopt, std::nullopt, "Blocked[>=0.5.0|0.6.0-beta.1]", {}},
      {">=0.6.0-beta.0", "0.6.0-beta.1", std::nullopt, std::nullopt, "Pass", {}},
      {req33, "0.0.0", std::nullopt, std::nullopt, "Pass", {kReqWarn}},
      {req32, "0.0.0", std::nullopt, std::nullopt, "Blocked[" + req32 + "|0.0.0]", {}},
      {req32, "0.0.31", std::nullopt, std::nullopt, "Pass", {}},
      {"0.5", "0.5.3", std::nullopt, std::nullopt, "Pass", {}},
      {"0.5", "0.6.0", std::nullopt, std::nullopt, "Blocked[0.5|0.6.0]", {}},
      {">=0.5.0", " 0.6.0 ", std::nullopt, std::nullopt, "Pass", {}},
      {">=0.5.0", "0.6", std::nullopt, std::nullopt, "Pass", {kReqWarn, "parse app version 0.6"}},
  };
  // The process id keeps runs at the same time apart; a folder left by an earlier process with the
  // same id is cleared first.
  const fs::path root = fs::temp_directory_path() / ("tovik-preflight-" + std::to_string(::getpid()));
  fs::remove_all(root);
  int n = 0;
  for (const auto& r : rows) {
    // Each row gets a log folder of its own, so the line count below covers this row's call alone.
    const fs::path logs = root / ("log-" + std::to_string(++n));
    const fs::path answer = root / ("answer-" + std::to_string(n));
    // The outcome comes back through a file. The stream is a temporary, closed at the end of its
    // statement, so the text is complete on disk when the call returns.
    testing::run_forked(
        [&] { std::ofstream(answer) << describe(run_component_preflight(r.requires_app, r.app, r.min, r.installed)); },
        logs);
    std::string log;
    // Whatever files are in the folder are joined, so the test does not depend on the log file's
    // name. The folder has to exist even for rows that log nothing, since the iterator throws on a
    // missing one.
    for (const auto& e : fs::directory_iterator(logs)) log += slurp(e.path());
    const std::string label = r.requires_app.value_or("<none>") + " / " + r.app + " / " + r.min.value_or("<none>") +
                              " / " + r.installed.value_or("<none>");
    EXPECT_EQ(slurp(answer), r.outcome) << label;
    if (r.logged.empty()) {
      EXPECT_EQ(log, "") << label;
    } else {
      // One newline means one log line, so the warning, its target and its cause have to stand
      // together in a single entry.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << label << "\n" << log;
      EXPECT_NE(log.find("WARN"), std::string::npos) << label << "\n" << log;
      EXPECT_NE(log.find(kPreflightLogTarget), std::string::npos) << label << "\n" << log;
      // Each search starts at the beginning of the log, so a part is found wherever it stands in
      // the line.
      for (const auto& part : r.logged) EXPECT_NE(log.find(part), std::string::npos) << label << "\n" << log;
    }
  }
  // Reached even after a mismatch, because the checks in the loop do not end the test.
  fs::remove_all(root);
}

}  // namespace
}  // namespace tovik::component
