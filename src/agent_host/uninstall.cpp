/*
 * Takes an agent apart from the outside in: the process, the plug-in copies, the folders, and last
 * the registry entry. The package manifest lists the plug-ins to remove and lies in the folder
 * about to be deleted, so it has to be read first. The registry is loaded once and that copy is
 * written back at the end, which is why the locks taken in uninstall_agent must span the whole
 * sequence.
 */
#include "agent_host/uninstall.h"

#include <filesystem>
#include <utility>

#include "agent_host/agent_commands.h"
#include "component/manifests.h"
#include "component/names.h"
#include "component/plugin_sync.h"
#include "component/registry.h"

namespace tovik::agent_host {
namespace {

namespace fs = std::filesystem;

// Removes whatever is at path, a link as a link; a failure leaves the rest.
void remove_if_there(const fs::path& path) {
  // The error_code overloads keep a failed removal from throwing. symlink_status does not follow
  // links, so a dangling link is still found and removed; a path that cannot be examined is left
  // alone.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) return;
  fs::remove_all(path, ec);
}

// The caller must hold the install lock and the agent's gate.
rt::Task<Result<void>> uninstall_locked(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                        const std::string& agent_id, bool delete_data) {
  co_await stop_agent(shell, state, agent_id);

  auto registry_path = component::component_registry_path();
  if (!registry_path) co_return fail(registry_path.error().text());
  component::Registry registry = component::load_component_registry(*registry_path);

  // An agent without an entry skips only the plug-in step; its folders are still removed below.
  if (const auto it = registry.agents.find(agent_id); it != registry.agents.end()) {
    // A manifest that cannot be read leaves the plug-in copies where they are.
    if (auto manifest = component::read_package_manifest(it->second.install_path)) {
      co_await rt::run_blocking(
          [&] { component::remove_synced_plugins(manifest->vantor_integration.plugins_to_sync); });
    }
  }

  auto root = component::agent_install_root(agent_id);
  if (!root) co_return fail(root.error().text());
  co_await rt::run_blocking([&] {
    remove_if_there(*root);
    if (delete_data) remove_if_there(component::agent_data_dir(agent_id));
  });

  registry.agents.erase(agent_id);
  auto saved = co_await rt::run_blocking([&] { return component::save_component_registry(*registry_path, registry); });
  if (!saved) co_return fail(saved.error().text());
  co_return Result<void>{};
}

}  // namespace

rt::Task<Result<void>> uninstall_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                       std::string agent_id, bool delete_data) {
  CO_TRY(component::check_agent_id(agent_id));
  auto guard = co_await state->install_lock.lock();
  auto gate = co_await state->agent_gates.operation(agent_id);
  // Awaited here rather than returned as a task, so that guard and gate live until the work is
  // done.
  co_return co_await uninstall_locked(shell, std::move(state), agent_id, delete_data);
}

rt::Task<Result<nlohmann::ordered_json>> agent_uninstall_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  std::string agent_id = CO_TRY(call.args().get<std::string>("agentId"));
  const bool delete_data = CO_TRY(call.args().get<bool>("deleteData"));
  auto done = co_await uninstall_agent(*call.shell, std::move(state), std::move(agent_id), delete_data);
  CO_TRY(std::move(done));
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tovik::agent_host
