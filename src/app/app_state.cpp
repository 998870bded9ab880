/*
 * Builds the application's shared state at startup from the caller's paths, the API server key and
 * the user of a stored session.
 */
#include "app/app_state.h"

#include "app/environment.h"
#include "auth/api_server_key.h"
#include "core/log.h"

namespace tovik::app {

AppState::AppState(std::filesystem::path project_root_in, std::filesystem::path vantor_core_dir_in,
                   std::filesystem::path sales_agent_dir_in, std::filesystem::path sales_agent_db_path_in,
                   std::string api_server_key_in, std::optional<auth::CurrentUser> user)
    : project_root(std::move(project_root_in)),
      vantor_core_dir(std::move(vantor_core_dir_in)),
      sales_agent_dir(std::move(sales_agent_dir_in)),
      sales_agent_db_path(std::move(sales_agent_db_path_in)),
      api_server_key(std::move(api_server_key_in)),
      current_user(std::move(user)) {}

Result<std::shared_ptr<AppState>> new_app_state(std::filesystem::path project_root,
                                                std::filesystem::path vantor_core_dir,
                                                std::filesystem::path sales_agent_dir,
                                                std::filesystem::path sales_agent_db_path) {
  auto home = tovik_home_dir();
  // Without a key there is no state: a failure here is returned to the caller.
  auto key = TRY_CTX(auth::resolve_api_server_key(home), "resolve API_SERVER_KEY");
  // This failure is only logged, because the state carries the key itself and does not depend on
  // the copy in .env.
  if (auto written = auth::write_api_server_key_env(home, key.key); !written)
    log::warn("vantor_tovik_lib::auth::api_server_key", "failed to write API_SERVER_KEY to .env (continuing)",
              {{"error", written.error()}});
  auto user = load_auth_session_at_startup();
  // The key is moved out only now, after the write above has used it. An empty user is accepted
  // and stored as such.
  return std::make_shared<AppState>(std::move(project_root), std::move(vantor_core_dir), std::move(sales_agent_dir),
                                    std::move(sales_agent_db_path), std::move(key.key), std::move(user));
}

}  // namespace tovik::app
