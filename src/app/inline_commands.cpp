#include "app/inline_commands.h"

namespace tovik::app {

Result<nlohmann::ordered_json> app_platform(CommandCall&) { return nlohmann::ordered_json("linux"); }

}  // namespace tovik::app
