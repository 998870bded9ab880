/*
 * Checks which version texts the parser accepts, that parsed versions order by semantic-versioning
 * precedence, and that one prints back exactly as read.
 */
#include <gtest/gtest.h>

#include "core/semver.h"

namespace tovik::core {
namespace {

TEST(SemVer, ParsesAndRejects) {
  struct Row {
    const char* text;
    bool ok;
  };
  // A leading zero is refused both in a core number and in a numeric pre-release part.
  const Row rows[] = {{"0.5.5", true},   {"1.2.3-rc.1+b.5", true}, {"1.2", false},       {"1.2.3.4", false},
                      {"01.2.3", false}, {"1.2.3-01", false},      {"1.2.x", false},     {"", false},
                      {"1.2.3-", false}, {"1.2.3+", false},        {"1.2.3-a..b", false}};
  for (const auto& r : rows) EXPECT_EQ(SemVer::parse(r.text).has_value(), r.ok) << r.text;
}

TEST(SemVer, OrdersByPrecedence) {
  // Only neighbours are compared, so keep the list strictly ascending; beta.2 before beta.11 shows
  // numeric parts compare as numbers.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0",         "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *SemVer::parse(ascending[i]);
    auto b = *SemVer::parse(ascending[i + 1]);
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata does not affect equality, yet to_string keeps it.
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+b.5")->to_string(), "1.2.3-rc.1+b.5");
}

}  // namespace
}  // namespace tovik::core
