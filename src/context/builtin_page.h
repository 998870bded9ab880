// A small page served until the built web assets are in the table.
#pragma once

#include <memory>

#include "context/assets.h"

namespace tovik::context {

std::shared_ptr<const AssetSource> builtin_page_assets();

}  // namespace tovik::context
