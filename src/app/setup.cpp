#include "app/setup.h"

#include "app/state_setup.h"
#include "auth/gateway_credentials.h"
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
#include "platform/known_folders.h"
#include "state/app_state.h"
#include "state/environment.h"

namespace tovik::app {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib::app::run";

rt::Task<void> startup_vision_mcp(std::string key, std::string core_dir, std::optional<std::string> host) {
  auto written = co_await mcp::configure_vision_mcp(std::move(key), std::move(core_dir), std::move(host));
  if (!written) log::warn(kTarget, "startup MCP config write failed", {{"error", written.error().text()}});
}

// The restored session's vision MCP entry: from the session's lumeral pair, else the agent's credential pool.
// Start-up does not wait for the write.
void spawn_startup_vision_mcp(const state::CurrentUser& user, const state::AppState& state) {
  std::optional<std::pair<std::string, std::optional<std::string>>> credential;
  if (user.lumeral_api_key && user.lumeral_api_base_url)
    credential.emplace(*user.lumeral_api_key, *user.lumeral_api_base_url);
  else if (auto pool = auth::read_lumeral_pool_credential()) credential.emplace(pool->access_token, pool->base_url);
  if (!credential) {
    log::warn(kTarget, "no lumeral credential found for MCP config");
    return;
  }
  if (credential->first.empty()) return;
  rt::spawn(startup_vision_mcp(credential->first, state.vantor_core_dir.string(), credential->second));
}

}  // namespace

SetupInputs SetupInputs::of_process() { return {FolderProbe::of_process(), SalesDataMigration::of_process()}; }

Result<void> setup_app(shell::Shell& shell, const std::shared_ptr<shell::StoreRegistry>& stores,
                       const std::shared_ptr<shell::DeepLinks>& links, const std::string& app_version,
                       const SetupInputs& inputs) {
  if (stores) shell.managed().manage(stores);
  desktop::apply_window_frames(shell);
  if (stores) desktop::restore_tray_language(*stores);
  TRY(desktop::create_main_tray(shell, desktop::app_icon_ico()));
  desktop::apply_native_window_icon(shell, desktop::app_icon_ico(), platform::private_temp_dir());
  // Before the folders and the state: a link that arrives meanwhile finds no state and says so.
  if (links) connectors::listen_for_deep_links(shell, *links);

  // Older data moves first, so that the folders resolved below already find it in its new place.
  log_migration_report(migrate_legacy_sales_data(inputs.sales_data_migration));
  // Version folders no registry entry still names go before anything can start an agent from them.
  component::prune_registered_agents_at_startup();

  const FolderProbe& probe = inputs.folders;
  WorkingFolders folders;
  folders.project_root = resolve_project_root(probe);
  if (auto install = packaged_install_dir(probe)) {
    // Children started later inherit it.
    platform::set_env_overlay("VANTOR_TOVIK_INSTALL_DIR", install->string());
    migrate_stale_install_paths(*install);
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
  // Children started from here on end with the application; the ones a crashed run left behind end now.
  children::init_job_object();
  children::reap_orphan_children();
  start_sales_agent_host(shell, state);
  // A restored session brings the agent's gateway credentials back when they are gone.
  bool signed_in = false;
  if (auto user = state->current_user.try_read(); user && **user) {
    auth::sync_gateway_credentials_at_startup((**user)->gateway_model_list);
    spawn_startup_vision_mcp(***user, *state);
    signed_in = true;
  }
  // With a restored session the sales agent starts now; without one, after the sign-in.
  if (signed_in) autostart_sales_agent(shell, state);
  return {};
}

}  // namespace tovik::app
