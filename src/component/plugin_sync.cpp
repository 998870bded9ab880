#include "component/plugin_sync.h"

#include "core/log.h"
#include "platform/known_folders.h"
#include "state/environment.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;

Error fs_error(const std::error_code& ec, std::string context) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value())).context(std::move(context));
}

// Whether path, links resolved, lies strictly below folder (links resolved).
bool strictly_below(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) return true;
  return false;
}

Result<fs::path> checked_source(const fs::path& install_folder, std::string_view source) {
  const fs::path rel(source);
  bool ok = !source.empty() && rel.is_relative() && !rel.has_root_name() && source.find('\\') == std::string_view::npos;
  for (const auto& part : rel)
    if (part == "..") ok = false;
  if (!ok) return fail("plugin source outside the package: {}", source);
  return install_folder / rel;
}

Result<fs::path> checked_target(std::string_view target) {
  const fs::path plugins = state::tovik_home_dir() / "plugins";
  fs::path path = plugin_target_path(target);
  if (!strictly_below(path, plugins)) return fail("plugin target outside {}: {}", plugins.string(), path.string());
  return path;
}

}  // namespace

fs::path plugin_target_path(std::string_view target) {
  if (target.starts_with("~/.tovik/")) return state::tovik_home_dir() / target.substr(9);
  if (target.starts_with("~/")) {
    if (auto home = platform::home_dir()) return *home / target.substr(2);
  }
  return fs::path(target);
}

Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec || !fs::is_directory(to)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail(fs_error(ec, "create " + to.string()));
  }
  fs::directory_iterator it(from, ec);
  if (ec) return fail(fs_error(ec, "read " + from.string()));
  while (it != fs::directory_iterator()) {
    const fs::path entry = it->path();
    const fs::path dest = to / entry.filename();
    // As the listing reports it: a link is no folder.
    if (it->symlink_status(ec).type() == fs::file_type::directory) {
      if (entry.filename() != "__pycache__") TRY(copy_dir_recursive(entry, dest));
    } else {
      fs::copy_file(entry, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(fs_error(ec, fmt::format("copy {} -> {}", entry.string(), dest.string())));
    }
    it.increment(ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  return {};
}

Result<std::vector<fs::path>> sync_agent_plugins(const fs::path& install_folder,
                                                 const std::vector<PluginSync>& entries) {
  // Every entry is checked before any is acted on.
  std::vector<std::pair<fs::path, fs::path>> plan;
  for (const auto& e : entries)
    plan.emplace_back(TRY(checked_source(install_folder, e.source)), TRY(checked_target(e.target)));
  std::vector<fs::path> synced;
  for (const auto& [source, target] : plan) {
    std::error_code ec;
    if (!fs::is_directory(source, ec)) {
      log::warn(kPluginSyncLogTarget, "pluginsToSync source missing; skipping", {{"source", source}});
      continue;
    }
    fs::remove_all(target, ec);  // a failure shows in the copy
    if (auto r = copy_dir_recursive(source, target); !r)
      return fail(std::move(r.error()).context(fmt::format("sync plugin {} -> {}", source.string(), target.string())));
    log::info(kPluginSyncLogTarget, "synced agent plugin to ~/.tovik/plugins", {{"target", target}});
    synced.push_back(target);
  }
  return synced;
}

void remove_synced_plugins(const std::vector<PluginSync>& entries) {
  for (const auto& e : entries) {
    auto target = checked_target(e.target);
    if (!target) {
      log::warn(kPluginSyncLogTarget, "failed to remove synced plugin copy",
                {{"target", plugin_target_path(e.target)}, {"error", target.error().message()}});
      continue;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*target, ec))) continue;
    fs::remove_all(*target, ec);
    if (ec)
      log::warn(kPluginSyncLogTarget, "failed to remove synced plugin copy",
                {{"target", *target}, {"error", ec.message()}});
  }
}

}  // namespace tovik::component
