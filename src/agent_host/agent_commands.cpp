#include "agent_host/agent_commands.h"

#include <utility>

#include "component/manifests.h"
#include "component/names.h"
#include "core/log.h"
#include "sales_agent/host.h"
#include "sales_agent/stop.h"

namespace tovik::agent_host {
namespace {

// The sales agent's own start; its status is the host's to announce. Its callers hold the gate already.
rt::Task<Result<void>> start_sales_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state) {
  auto started = co_await sales_agent::start_sales_agent_gate_held(shell, std::move(state));
  CO_TRY(std::move(started));
  co_return Result<void>{};
}

// The registry path, the registry and the start of the agent it lists under `agent_id`.
rt::Task<Result<void>> start_listed_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                          std::string agent_id) {
  const auto path = CO_TRY(component::component_registry_path());
  const component::Registry registry = component::load_component_registry(path);
  co_return co_await start_agent(shell, std::move(state), registry, std::move(agent_id), agent_host_settings(shell));
}

// The steps of agent_start after the id check: the start, and its failure logged.
rt::Task<Result<nlohmann::ordered_json>> start_from_registry(shell::Shell& shell,
                                                             std::shared_ptr<state::AppState> state,
                                                             std::string agent_id) {
  auto started = co_await start_listed_agent(shell, std::move(state), agent_id);
  if (!started)
    log::warn("vantor_tovik_lib::commands", "agent start failed", {{"agent", agent_id}, {"error", started.error()}});
  CO_TRY(std::move(started));
  co_return nlohmann::ordered_json(nullptr);
}

// The agent's gate, held shared, when the agent is one there can be operations on: the sales agent, an agent the
// registry lists, or one an operation has made a gate for (an install of a new agent holds its gate before the
// registry lists it). Any other id answers as it would with a gate, and makes none: the page may name any number
// of ids that were never installed.
rt::Task<std::optional<rt::AsyncRwLock::ReadGuard>> passage_if_registered(state::AppState& state,
                                                                          const std::string& agent_id) {
  bool registered = agent_id == kSalesAgentId;
  if (!registered) {
    auto path = component::component_registry_path();
    registered = path && component::load_component_registry(*path).agents.contains(agent_id);
  }
  if (registered) co_return co_await state.agent_gates.passage(agent_id);
  co_return co_await state.agent_gates.passage_if_made(agent_id);
}

}  // namespace

Result<AgentLaunchSpec> agent_launch_spec(std::string_view agent_id, const component::AgentEntry& entry) {
  auto manifest = component::read_package_manifest(entry.install_path);
  if (!manifest) return fail(manifest.error().text());
  AgentLaunchSpec spec;
  if (entry.venv_python) {
    spec.interpreter = *entry.venv_python;
  } else {
    spec.interpreter =
        std::filesystem::path(entry.install_path) / manifest->launch.venv_relative.value_or(".venv") / "bin/python";
  }
  if (entry.port) {
    spec.port = *entry.port;
  } else if (auto fixed = component::declared_fixed_port(manifest->launch)) {
    spec.port = *fixed;
  } else {
    return fail("agent {} has no port (dynamic ports not yet supported)", agent_id);
  }
  spec.manifest = std::move(*manifest);
  spec.agent_id = std::string(agent_id);
  spec.install_path = entry.install_path;
  spec.data_dir = entry.data_dir;
  return spec;
}

rt::Task<void> stop_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state, std::string agent_id) {
  if (agent_id == kSalesAgentId) {
    co_await sales_agent::stop_sales_agent(shell, std::move(state));
    co_return;
  }
  auto host = co_await agent_host_for(*state, agent_id);
  co_await stop_agent_backend(shell, std::move(host), std::move(agent_id));
}

rt::Task<Result<void>> start_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                   const component::Registry& registry, std::string agent_id,
                                   AgentHostSettings settings) {
  if (agent_id == kSalesAgentId) co_return co_await start_sales_agent(shell, std::move(state));
  const auto it = registry.agents.find(agent_id);
  if (it == registry.agents.end()) co_return fail("agent {} not in registry", agent_id);
  AgentLaunchSpec spec = CO_TRY(agent_launch_spec(agent_id, it->second));
  auto host = co_await agent_host_for(*state, std::move(agent_id));
  co_await start_agent_backend(std::move(spec), shell, std::move(host), std::move(settings));
  co_return Result<void>{};
}

AgentHostSettings agent_host_settings(shell::Shell& shell) {
  if (auto s = shell.managed().get<AgentHostSettings>()) return *s;
  return {};
}

rt::Task<Result<nlohmann::ordered_json>> agent_start_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  std::string agent_id = CO_TRY(call.args().get<std::string>("agentId"));
  CO_TRY(component::check_agent_id(agent_id));
  auto passage = co_await passage_if_registered(*state, agent_id);
  co_return co_await start_from_registry(*call.shell, std::move(state), std::move(agent_id));
}

rt::Task<Result<nlohmann::ordered_json>> agent_stop_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  std::string agent_id = CO_TRY(call.args().get<std::string>("agentId"));
  auto passage = co_await passage_if_registered(*state, agent_id);
  co_await stop_agent(*call.shell, std::move(state), std::move(agent_id));
  co_return nlohmann::ordered_json(nullptr);
}

rt::Task<Result<nlohmann::ordered_json>> agent_restart_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  std::string agent_id = CO_TRY(call.args().get<std::string>("agentId"));
  CO_TRY(component::check_agent_id(agent_id));
  // One passage for both halves: no operation on the agent slips in between the stop and the start.
  auto passage = co_await passage_if_registered(*state, agent_id);
  co_await stop_agent(*call.shell, state, agent_id);
  co_return co_await start_from_registry(*call.shell, std::move(state), std::move(agent_id));
}

}  // namespace tovik::agent_host
