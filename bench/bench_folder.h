// A fresh folder of a benchmark's own below $TMPDIR (else /tmp), named "{prefix}-XXXXXX" made unique.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <stdlib.h>

namespace tovik::bench {

// None when the folder cannot be made.
inline std::optional<std::filesystem::path> make_bench_folder(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

}  // namespace tovik::bench
