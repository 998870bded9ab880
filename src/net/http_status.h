// HTTP status numbers as error texts write them.
#pragma once

#include <string>

namespace tovik::net {

// "404 Not Found", "418 I'm a teapot"; a number without a standard reason phrase: "599 <unknown status code>".
std::string http_status_text(long status);

}  // namespace tovik::net
