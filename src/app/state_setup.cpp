/*
 * Gathers what the application state needs at start-up and hooks the sales agent host into the
 * shell. One path settles the API server key, loads the stored session and moves both into a new
 * `AppState`. The other publishes a registry view and an update gate through the shell's managed
 * state, then detaches the push loop that holds that state. The state must therefore exist before
 * the host is started.
 */
#include "app/state_setup.h"

#include "agent_host/force_gate.h"
#include "auth/api_server_key.h"
#include "auth/session_store.h"
#include "component/registry.h"
#include "core/log.h"
#include "sales_agent/gateway_state_push.h"
#include "sales_agent/host.h"
#include "sales_agent/update_gate.h"
#include "state/environment.h"

namespace tovik::app {

Result<std::shared_ptr<state::AppState>> new_app_state(std::filesystem::path project_root,
                                                       std::filesystem::path vantor_core_dir,
                                                       std::filesystem::path sales_agent_dir,
                                                       std::filesystem::path sales_agent_db_path) {
  auto home = state::tovik_home_dir();
  auto key = TRY_CTX(auth::resolve_api_server_key(home), "resolve API_SERVER_KEY");
  // The record below carries the same key, so a failed write is logged and start-up goes on. It
  // has to precede the return, which moves `key.key` away.
  if (auto written = auth::write_api_server_key_env(home, key.key); !written)
    log::warn("vantor_tovik_lib::auth::api_server_key", "failed to write API_SERVER_KEY to .env (continuing)",
              {{"error", written.error()}});
  auto user = auth::load_auth_session_at_startup();
  return std::make_shared<state::AppState>(std::move(project_root), std::move(vantor_core_dir),
                                           std::move(sales_agent_dir), std::move(sales_agent_db_path),
                                           std::move(key.key), std::move(user));
}

sales_agent::SalesAgentRegistry sales_agent_registry_view() {
  // Captures nothing, so the view can be copied or outlive this call. A component update shows at
  // the next lookup because no registry is kept between calls.
  return {[]() -> std::optional<sales_agent::InstalledSalesAgent> {
    auto path = component::component_registry_path();
    if (!path) return std::nullopt;
    auto registry = component::load_component_registry(*path);
    auto it = registry.agents.find("sales-agent");
    if (it == registry.agents.end()) return std::nullopt;
    return sales_agent::InstalledSalesAgent{it->second.install_path, it->second.current_version};
  }};
}

void start_sales_agent_host(shell::Shell& shell, std::shared_ptr<state::AppState> state) {
  shell.managed().manage(std::make_shared<sales_agent::SalesAgentRegistry>(sales_agent_registry_view()));
  // The sales agent's start asks the agent packages' force-update gate.
  shell.managed().manage(std::make_shared<sales_agent::SalesAgentUpdateGate>(sales_agent::SalesAgentUpdateGate{
      [](shell::Shell& s, std::shared_ptr<state::AppState> st,
         std::string agent_id) -> rt::Task<std::optional<core::sales_agent_status::UpdateRequired>> {
        // With no captures the coroutine depends on no closure object after it suspends. `st` and
        // `agent_id` are held by value, but the shell is a reference and must outlive the task.
        // Any decision other than `UpdateRequired` becomes an empty optional.
        auto decision = co_await agent_host::check_force_update_gate(s, std::move(st), std::move(agent_id));
        if (auto* required = std::get_if<component::UpdateRequired>(&decision)) co_return std::move(*required);
        co_return std::nullopt;
      }}));
  rt::spawn(sales_agent::gateway_state_push_loop(std::move(state)));
}

}  // namespace tovik::app
