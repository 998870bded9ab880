#include "app/inline_commands.h"

namespace tovik::app {

Result<nlohmann::json> app_platform(CommandCall&) { return nlohmann::json("linux"); }

}  // namespace tovik::app
