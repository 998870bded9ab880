#include "agent_host/rollback.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "agent_host/agent_commands.h"
#include "component/manifests.h"
#include "component/names.h"
#include "component/registry.h"
#include "component/snapshots.h"
#include "core/log.h"
#include "core/utc_stamp.h"

namespace tovik::agent_host {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> outermost_error(const Error& e) { return fail(e.message()); }

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Saves the databases as they are now, then puts back those of the version returned to. Without the copy of the
// current ones nothing is restored, and the rollback goes no further: the reason is answered, with every reason
// behind it. A database whose own copy failed is left as it is, since putting the older one over it would lose it.
// Else the answer is the note on the databases that were not rolled back, each with its reason, when there are any:
// no snapshot of the previous version, its current state not saved, or putting the snapshot back failed.
Result<std::optional<std::string>> swap_databases(const fs::path& data_dir, const std::string& current,
                                                  const std::string& previous,
                                                  std::chrono::system_clock::time_point at) {
  auto saved = [&]() -> Result<component::DatabaseCopies> {
    TRY(component::check_version(current));
    // The copy is kept, never restored by its tag.
    return component::snapshot_agent_databases(data_dir, before_rollback_tag(data_dir, current, at));
  }();
  if (!saved) return fail("DB snapshot before rollback failed: {}", saved.error().text());
  std::map<std::string, std::string> kept;  // database -> why it was not rolled back
  std::set<std::string> leave;
  for (const auto& failed : saved->failed) {
    log::warn(kApplyLogTarget, "DB snapshot before rollback failed (continuing)",
              {{"database", failed.database}, {"error", failed.error.text()}});
    leave.insert(failed.database);
    kept[failed.database] = "its data could not be saved first: " + failed.error.text();
  }
  auto restored = component::restore_agent_databases(data_dir, previous, leave);
  if (!restored) {
    log::warn(kApplyLogTarget, "DB snapshot restore on rollback failed (continuing)",
              {{"error", restored.error().text()}});
    return std::optional<std::string>("its data was not rolled back: " + restored.error().text());
  }
  for (const auto& failed : restored->failed) {
    log::warn(kApplyLogTarget, "DB snapshot restore on rollback failed (continuing)",
              {{"database", failed.database}, {"error", failed.error.text()}});
    kept[failed.database] = failed.error.text();
  }
  const std::string no_snapshot = fmt::format("there is no snapshot of it from {}", previous);
  bool only_missing_snapshots = kept.empty();
  for (const std::string& database : saved->copied)
    if (!(std::ranges::find(restored->copied, database) != restored->copied.end()) && !kept.contains(database))
      kept[database] = no_snapshot;
  if (kept.empty()) return std::optional<std::string>();
  if (restored->copied.empty() && only_missing_snapshots)
    return std::optional<std::string>("its data was not rolled back: " + no_snapshot);
  std::vector<std::string> each;
  for (const auto& [database, why] : kept) each.push_back(fmt::format("{} ({})", database, why));
  return std::optional<std::string>(fmt::format(
      "{} was not rolled back: {}", restored->copied.empty() ? "its data" : "some of its data", fmt::join(each, "; ")));
}

rt::Task<Result<ApplyResult>> rollback_locked(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                              const std::string& agent_id) {
  auto registry_path = component::component_registry_path();
  if (!registry_path) co_return outermost_error(registry_path.error());
  component::Registry registry = component::load_component_registry(*registry_path);
  const auto it = registry.agents.find(agent_id);
  if (it == registry.agents.end()) co_return fail("agent {} not installed", agent_id);
  if (!it->second.previous_version) co_return fail("no previous version recorded for {}", agent_id);
  const std::string previous = *it->second.previous_version;
  const std::string current = it->second.current_version;
  // The recorded version becomes a folder name and a snapshot tag.
  CO_TRY(component::check_version(previous));

  auto root = component::agent_install_root(agent_id);
  if (!root) co_return outermost_error(root.error());
  const fs::path folder = *root / previous;
  if (!exists_at(folder)) co_return fail("previous version dir missing: {}", folder.string());
  // Read before the stop, so that a manifest that cannot be used changes nothing.
  auto manifest = component::read_package_manifest(folder);
  if (!manifest) co_return outermost_error(manifest.error());

  co_await stop_agent(shell, state, agent_id);

  const fs::path data_dir = component::agent_data_dir(agent_id);
  const auto at = agent_host_settings(shell).clock();
  // The agent stays stopped and the registry names the version it ran: its next start runs that version on the
  // databases as they were.
  auto swapped = co_await rt::run_blocking([&] { return swap_databases(data_dir, current, previous, at); });
  if (!swapped) co_return std::unexpected(std::move(swapped.error()));
  const std::optional<std::string> data_kept = std::move(*swapped);

  component::AgentEntry entry;
  entry.current_version = previous;
  entry.install_path = folder.string();
  entry.data_dir = data_dir.string();
  entry.venv_python = (folder / manifest->launch.venv_relative.value_or(".venv") / "bin/python").string();
  entry.enabled = true;
  entry.port = component::declared_fixed_port(manifest->launch);
  component::upsert_registry_agent(registry, agent_id, std::move(entry));
  auto saved = co_await rt::run_blocking([&] { return component::save_component_registry(*registry_path, registry); });
  if (!saved) co_return outermost_error(saved.error());

  auto started = co_await start_agent(shell, state, registry, agent_id, agent_host_settings(shell));
  if (!started) co_return outermost_error(started.error());

  ApplyResult r;
  r.applied = true;
  r.version = previous;
  r.message = fmt::format("{} rolled back to {}", agent_id, previous);
  // The previous version then runs on the data the newer one left: said, since it may not read it as it did.
  if (data_kept) r.message += "; " + *data_kept;
  co_return r;
}

}  // namespace

std::string before_rollback_tag(const fs::path& data_dir, std::string_view current_version,
                                std::chrono::system_clock::time_point at) {
  // Names of the copies already there, whatever their database.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / ".backups", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular) names.push_back(it->path().filename().string());
  }
  const auto tag_at = [&](std::chrono::system_clock::time_point t) {
    return fmt::format("{}-before-rollback-{}", current_version, core::utc_stamp(t));
  };
  const auto taken = [&](const std::string& tag) {
    const std::string suffix = "-" + tag + ".sqlite3";
    return std::ranges::any_of(names, [&](const std::string& n) { return n.ends_with(suffix); });
  };
  // A copy of that second is there already: the next free second, so that every tag keeps the same form.
  std::string tag = tag_at(at);
  while (taken(tag)) tag = tag_at(at += std::chrono::seconds(1));
  return tag;
}

rt::Task<Result<ApplyResult>> rollback_agent(shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                             std::string agent_id) {
  // The id becomes folder names: checked before anything waits or changes.
  CO_TRY(component::check_agent_id(agent_id));
  auto guard = co_await state->install_lock.lock();
  auto gate = co_await state->agent_gates.operation(agent_id);
  co_return co_await rollback_locked(shell, std::move(state), agent_id);
}

rt::Task<Result<nlohmann::ordered_json>> component_rollback_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  std::string agent_id = CO_TRY(call.args().get<std::string>("agentId"));
  auto done = co_await rollback_agent(*call.shell, std::move(state), std::move(agent_id));
  const ApplyResult result = CO_TRY(std::move(done));
  co_return apply_result_json(result);
}

}  // namespace tovik::agent_host
