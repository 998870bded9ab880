/*
 * Turns a status of the sales agent into the info record for the page and sends it as an event.
 * set_sales_agent_status stores the status, then passes it to emit_sales_agent_status, which gets
 * the record from sales_agent_info and emits it as JSON. sales_agent_info adds the running and
 * installed versions to what sales_agent_info_for derives from the status and the files alone.
 */
#include "sales_agent/status.h"

#include <sys/stat.h>

#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "context/event_names.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "sales_agent/data_root.h"
#include "sales_agent/launch.h"

namespace tovik::sales_agent {
namespace fs = std::filesystem;
namespace ss = core::sales_agent_status;

core::SalesAgentInfo sales_agent_info_for(const core::SalesAgentStatus& status, const fs::path& code_dir,
                                          const fs::path& data_root) {
  core::SalesAgentInfo info;
  info.status = status;

  const fs::path entry = code_dir / "frontend" / "dist" / "index.html";
  std::error_code ec;
  const auto st = fs::status(entry, ec);
  // fs::status follows links, so a link counts by what it names; a folder called index.html does
  // not count as built.
  info.frontend_built = !ec && fs::exists(st) && !fs::is_directory(st);

  struct ::stat meta {};
  // Seconds and nanoseconds join into milliseconds: 1700000000 s and 250999999 ns give
  // 1700000000250, the remainder dropped. A failed stat or a time before 1970 leaves the version
  // unset.
  if (::stat(entry.c_str(), &meta) == 0 && meta.st_mtim.tv_sec >= 0) {
    const long long ms = static_cast<long long>(meta.st_mtim.tv_sec) * 1000 + meta.st_mtim.tv_nsec / 1'000'000;
    info.frontend_version = fmt::format("{}", ms);
  }

  // A status without a branch here leaves port, url and error at their defaults.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ss::Running>) {
          info.port = s.port;
          info.url = fmt::format("http://127.0.0.1:{}/", s.port);
        } else if constexpr (std::is_same_v<S, ss::UpdateRequired>) {
          info.error = fmt::format("Sales Agent v{} is below minimum supported v{}. Update required.", s.installed,
                                   s.min_supported);
        } else if constexpr (std::is_same_v<S, ss::Crashed>) {
          info.error = s.message;
        }
      },
      status);

  info.db_path = (data_root / "data" / "sales-agent.sqlite3").string();
  return info;
}

rt::Task<core::SalesAgentInfo> sales_agent_info(shell::Shell& shell, state::AppState& state,
                                                core::SalesAgentStatus status) {
  const auto installed = installed_sales_agent(shell);
  auto info =
      sales_agent_info_for(status, sales_agent_code_dir(installed, state.sales_agent_dir), sales_agent_data_root());
  // The registry answer read before this wait serves both the code folder above and
  // installed_version below, so the two agree.
  info.running_version = co_await state.sales_agent_version.get();
  if (installed) info.installed_version = installed->current_version;
  co_return info;
}

rt::Task<void> emit_sales_agent_status(shell::Shell& shell, state::AppState& state, core::SalesAgentStatus status) {
  auto info = co_await sales_agent_info(shell, state, std::move(status));
  nlohmann::ordered_json payload;
  try {
    payload = json::to_json(info);
  } catch (const std::exception&) {
    co_return;  // a payload that cannot be written is dropped, like any other emit failure
  }
  shell.emit(context::kSalesAgentStatusEvent, std::move(payload));
}

rt::Task<void> set_sales_agent_status(shell::Shell& shell, state::AppState& state, core::SalesAgentStatus status) {
  {
    // The block ends the write lock before the emit, which awaits again. The slot gets a copy, so
    // status is still whole for the move below.
    auto slot = co_await state.sales_agent_status.write();
    *slot = status;
  }
  co_await emit_sales_agent_status(shell, state, std::move(status));
}

}  // namespace tovik::sales_agent
