// Random UUIDs of version 4 (RFC 4122): 16 bytes from the system's random generator with the version and variant
// bits set; and random keys from the same generator.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace tovik::core {

// Lower-case, hyphenated: "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
Result<std::string> new_uuid_v4();
// The same 32 lower-case hexadecimal digits without hyphens: "1b4e28ba2fa141d2883f0016d3cca427".
Result<std::string> new_uuid_v4_simple();
// bytes random bytes from the system's generator (getrandom), as 2 x bytes lower-case hexadecimal digits. It needs no
// cryptographic library to be set up first.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace tovik::core
