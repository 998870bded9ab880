// Semantic versions (major.minor.patch[-pre][+build]).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::core {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none; ignored by comparison

  static Result<SemVer> parse(std::string_view text);
  // The same after trimming Unicode white space at both ends.
  static Result<SemVer> parse_trimmed(std::string_view text);
  std::string to_string() const;

  // Precedence as semantic versioning defines it (build metadata ignored).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Precedence, then build metadata as a last tie-break: none orders below any; identifiers left to right, an
// all-digit one below any other, two all-digit ones by value with leading zeros ignored and then the shorter text
// first (0 < 00 < 1 < 01 < 001 < 2 < 02 < 10), other ones in ASCII order; a prefix orders below the longer list.
std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b);

}  // namespace tovik::core
