// The compact UTC time stamp that file names carry ("20261214T233000Z").
#pragma once

#include <chrono>
#include <string>

namespace tovik::core {

// `at` in UTC to the second, as "YYYYMMDDTHHMMSSZ".
std::string utc_stamp(std::chrono::system_clock::time_point at);

}  // namespace tovik::core
