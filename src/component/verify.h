// The SHA-512 check of a downloaded agent package against the digest its release manifest gives.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tovik::component {

// Streams the file through one 64 KiB buffer into a SHA-512 digest and compares its 128 lower-case hexadecimal
// digits with expected, trimmed of Unicode white space, ASCII letters without regard to case. Errors: "open {}" or
// "read {}" (path) over the system's error; "sha512 mismatch for {}: expected {}, got {}" (path, the trimmed text,
// the computed digest). Only reads the file.
Result<void> verify_sha512(const std::filesystem::path& package, std::string_view expected);

}  // namespace tovik::component
