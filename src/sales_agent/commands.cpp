/*
 * Turns the page's sales-agent commands into calls on the host and answers with JSON. Each command
 * first fetches the application state from the call and fails if it cannot. Start and restart then
 * wait for the host's start to return and answer the info built from the status stored by then,
 * which is usually not yet the final one, since the health probe goes on in the background.
 */
#include "sales_agent/commands.h"

#include <system_error>

#include "core/json_record.h"
#include "core/json_value.h"
#include "sales_agent/data_root.h"
#include "sales_agent/host.h"
#include "sales_agent/status.h"
#include "sales_agent/stop.h"
#include "state/app_state.h"

namespace tovik::sales_agent {
namespace {

// The status is copied out first, so its lock is not held while the rest of the info is gathered.
rt::Task<nlohmann::ordered_json> current_info(shell::Shell& shell, state::AppState& state) {
  core::SalesAgentStatus status = co_await state.sales_agent_status.get();
  auto info = co_await sales_agent_info(shell, state, std::move(status));
  co_return json::to_json(info);
}

rt::Task<Result<nlohmann::ordered_json>> start_and_answer(shell::Shell& shell, std::shared_ptr<state::AppState> state) {
  auto started = co_await start_sales_agent(shell, state);
  // Passes on errors alone. A start that ends in a Crashed status counts as answered, and the page
  // sees the crash in the info.
  CO_TRY(std::move(started));
  co_return co_await current_info(shell, *state);
}

}  // namespace

Result<void> open_data_dir(const std::filesystem::path& data_root, shell::Opener* opener) {
  std::error_code ec;
  std::filesystem::create_directories(data_root, ec);
  if (ec) return fail("create data dir: {}", ec.message());
  // Checked after the folder is made, so the folder exists even when nothing can show it.
  if (!opener) return fail("open data dir: no opener available");
  auto opened = opener->open_path(data_root, std::nullopt);
  if (!opened) return fail("open data dir: {}", opened.error().text());
  return {};
}

rt::Task<Result<nlohmann::ordered_json>> sales_agent_get_info_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  co_return co_await current_info(*call.shell, *state);
}

rt::Task<Result<nlohmann::ordered_json>> sales_agent_start_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  co_return co_await start_and_answer(*call.shell, std::move(state));
}

rt::Task<Result<nlohmann::ordered_json>> sales_agent_restart_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  // The stop and the start together wait while an install, update, roll back or uninstall of the sales agent runs.
  auto passage = co_await state->agent_gates.passage(std::string(kSalesAgentId));
  co_await stop_sales_agent(*call.shell, state);
  {
    auto restarts = co_await state->sales_agent_restarts.write();
    restarts->clear();
  }
  // The passage is already held here, so this variant, which does not ask for it again, is the one
  // to call.
  auto started = co_await start_sales_agent_gate_held(*call.shell, state);
  CO_TRY(std::move(started));
  // Gathering the info needs no protection from an install or update, so waiting ones may go on
  // now.
  passage.unlock();
  co_return co_await current_info(*call.shell, *state);
}

rt::Task<Result<nlohmann::ordered_json>> sales_agent_open_data_dir_command(command::CommandCall& call) {
  CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  // Held in a local until the blocking work is done, because the lambda passes on just the raw
  // pointer.
  auto opener = call.shell->managed().get<shell::Opener>();
  const auto root = sales_agent_data_root();
  auto opened = co_await rt::run_blocking([&] { return open_data_dir(root, opener.get()); });
  CO_TRY(std::move(opened));
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tovik::sales_agent
