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
  std::string to_string() const;

  // Precedence as semantic versioning defines it (build metadata ignored).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace tovik::core
