#include "app/setup.h"

#include "agent_host/release_apply.h"
#include "app/state_setup.h"
#include "auth/gateway_credentials.h"
#include "auth/session_starts.h"
#include "auth/session_store.h"
#include "children/child_registry.h"
#include "children/job_object.h"
#include "component/startup.h"
#include "connectors/deep_link_handler.h"
#include "core/log.h"
#include "desktop/app_icon.h"
#include "desktop/tray_icon.h"
#include "desktop/tray_language.h"
#include "mcp/mcp_config.h"
#include "platform/env_overlay.h"
#include "platform/install_layout.h"
#include "platform/known_folders.h"
#include "state/app_state.h"
#include "state/environment.h"
#include "update/commands.h"

namespace tovik::app {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib";

// Step 19: the session of the last run comes back and the agent side starts by itself. Nothing here waits for the
// tasks it spawns.
void restore_session(shell::Shell& shell, const std::shared_ptr<state::AppState>& state, state::CurrentUser user) {
  log::info(kTarget, "restored auth session", {{"user_id", user.user_id}, {"email", user.email}});
  const auto ex = rt::Runtime::global().executor();
  rt::spawn(ex, auth::apply_restored_session(state, user));
  // Credentials only when the session lists any; the provider lines follow the pool either way.
  auth::sync_gateway_credentials_at_startup(user.gateway_model_list);

  // The session's own AI-gateway pair exists only after a sign-in in this run; else the agent's credential pool.
  std::optional<std::pair<std::string, std::string>> credential;
  if (user.lumeral_api_key && user.lumeral_api_base_url)
    credential.emplace(*user.lumeral_api_key, *user.lumeral_api_base_url);
  else if (auto pool = auth::read_lumeral_pool_credential()) credential.emplace(pool->access_token, pool->base_url);
  if (credential)
    rt::spawn(ex, auth::startup_mcp_config_write(shell, credential->first, state->vantor_core_dir.string(),
                                                 credential->second));
  else log::warn(kTarget, "no lumeral credential found for MCP config");

  auth::spawn_session_starts(ex, shell, state, auth::SessionOrigin::restored);
}

// What earlier runs wrote naming an agent core that an update of the application has since removed is pointed at
// this run's core, through the path that outlives the next update.
void repoint_at_running_core(const std::filesystem::path& core_dir) {
  component::refix_registered_agent_venvs(platform::stable_install_path(core_dir) / ".python");
  if (auto repaired = mcp::repair_vision_mcp_paths(core_dir); !repaired)
    log::warn(kTarget, "repair of the MCP config's paths failed (continuing)", {{"error", repaired.error().text()}});
}

// Step 18: the session file's user, if any.
void load_session_at_setup(shell::Shell& shell, const std::shared_ptr<state::AppState>& state) {
  auto loaded = auth::load_session();
  if (!loaded) {
    log::warn(kTarget, "load_session failed (continuing signed-out)", {{"error", loaded.error().text()}});
    return;
  }
  if (!*loaded) {
    log::info(kTarget, "no persisted auth session — waiting for login");
    return;
  }
  restore_session(shell, state, std::move(**loaded));
}

}  // namespace

SetupInputs SetupInputs::of_process() {
  return {FolderProbe::of_process(), SalesDataMigration::of_process(), desktop::app_icon_ico()};
}

Result<void> setup_app(shell::Shell& shell, const std::shared_ptr<shell::StoreRegistry>& stores,
                       const std::shared_ptr<shell::DeepLinks>& links, const std::string& app_version,
                       const SetupInputs& inputs) {
  if (stores) shell.managed().manage(stores);
  desktop::apply_window_frames(shell);
  if (stores) desktop::restore_tray_language(*stores);
  TRY(desktop::create_main_tray(shell, inputs.tray_icon));
  desktop::apply_native_window_icon(shell, desktop::app_icon_ico(), platform::private_temp_dir());
  // Before the folders and the state: a link that arrives meanwhile finds no state and says so.
  if (links) connectors::listen_for_deep_links(shell, *links);

  // Older data moves first, so that the folders resolved below already find it in its new place.
  log_migration_report(migrate_legacy_sales_data(inputs.sales_data_migration));
  // Version folders no registry entry still names go before anything can start an agent from them.
  component::prune_registered_agents_at_startup();
  // Nothing downloads yet: what lies in the download folders was left by earlier runs.
  for (auto removed : {agent_host::remove_package_download_leftovers(agent_host::apply_settings(shell)),
                       update::remove_update_download_leftovers(update::update_settings(shell))}) {
    if (!removed) log::warn(kTarget, "download folder not cleaned up", {{"error", removed.error().text()}});
  }

  const FolderProbe& probe = inputs.folders;
  WorkingFolders folders;
  folders.project_root = resolve_project_root(probe);
  if (auto install = packaged_install_dir(probe)) {
    // Children started later inherit it.
    platform::set_env_overlay("VANTOR_TOVIK_INSTALL_DIR", install->string());
    migrate_stale_install_paths(platform::stable_install_path(*install));
  }
  folders.vantor_core_dir = resolve_vantor_core_dir(folders.project_root, probe);
  folders.sales_agent_dir = resolve_sales_agent_dir(folders.project_root, probe);
  folders.sales_agent_db_path = resolve_sales_agent_db_path(folders.project_root, probe);
  log::info(kTarget, "vantor-tovik starting",
            {{"env", state::app_env_name(state::app_env())},
             {"project_root", folders.project_root},
             {"vantor_core_dir", folders.vantor_core_dir},
             {"sales_agent_dir", folders.sales_agent_dir},
             {"sales_agent_db_path", folders.sales_agent_db_path}});
  auto state = TRY(new_app_state(folders.project_root, folders.vantor_core_dir, folders.sales_agent_dir,
                                 folders.sales_agent_db_path));
  shell.managed().manage(state);

  component::bootstrap_component_registry(app_version, state->sales_agent_dir);
  repoint_at_running_core(state->vantor_core_dir);
  // Children started from here on end with the application; the ones a crashed run left behind end now.
  children::init_job_object();
  children::reap_orphan_children();
  start_sales_agent_host(shell, state);
  load_session_at_setup(shell, state);
  return {};
}

}  // namespace tovik::app
