/*
 * Answers two page calls: one with a constant, one with the list from the shell's operations
 * object.
 */
#include "app/inline_commands.h"

#include "state/operations.h"

namespace tovik::app {

Result<nlohmann::ordered_json> app_platform(CommandCall&) { return nlohmann::ordered_json("linux"); }

Result<nlohmann::ordered_json> operations_under_way(CommandCall& call) {
  return state::operations(*call.shell)->list();
}

}  // namespace tovik::app
