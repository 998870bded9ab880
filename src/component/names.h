// The one check of a name that becomes a folder or file name: an agent id (its install root, data folder and
// download file) or a version (its version folder).
#pragma once

#include <string_view>

#include "core/result.h"

namespace tovik::component {

// Refused when empty, when it begins with ".", or when it holds "/", "\", NUL or another control character:
// "invalid agent id '{}'".
Result<void> check_agent_id(std::string_view id);
// The same rule: "invalid version '{}'".
Result<void> check_version(std::string_view version);

}  // namespace tovik::component
