// The number of files this process may hold open.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace tovik::platform {

// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit, so that many connections or files at once
// do not run the process out of descriptors. The soft limit now in force; the system's text when it cannot be read
// or raised (the limit is then left as it was).
Result<std::uint64_t> raise_open_file_limit();

}  // namespace tovik::platform
