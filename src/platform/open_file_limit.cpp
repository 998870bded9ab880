/*
 * Lifts the soft descriptor limit to its ceiling with one read and at most one write.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace tovik::platform {

Result<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("read the open file limit: {}", std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return static_cast<std::uint64_t>(limit.rlim_cur);
  const rlim_t before = limit.rlim_cur;
  // A process may do this without privileges: with a soft limit of 1024 and a hard limit of 4096,
  // it asks for 4096.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail("raise the open file limit from {} to {}: {}", before, limit.rlim_max, std::strerror(errno));
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tovik::platform
