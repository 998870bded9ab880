/*
 * Fills the record from the constructor's arguments. The five const members can get a value only
 * in this initialiser list; current_user may start empty, and the other slots, locks and counters
 * take their defaults.
 */
#include "state/app_state.h"

namespace tovik::state {

AppState::AppState(std::filesystem::path project_root_in, std::filesystem::path vantor_core_dir_in,
                   std::filesystem::path sales_agent_dir_in, std::filesystem::path sales_agent_db_path_in,
                   std::string api_server_key_in, std::optional<state::CurrentUser> user)
    : project_root(std::move(project_root_in)),
      vantor_core_dir(std::move(vantor_core_dir_in)),
      sales_agent_dir(std::move(sales_agent_dir_in)),
      sales_agent_db_path(std::move(sales_agent_db_path_in)),
      api_server_key(std::move(api_server_key_in)),
      current_user(std::move(user)) {}

}  // namespace tovik::state
