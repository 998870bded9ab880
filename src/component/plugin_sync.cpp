/*
 * Copies an agent's plug-in folders into the plugins folder and removes them again, with a JSON
 * file recording which agent owns which target. Both directions take an entry through the same
 * target bounds and owner check before touching its folder. A sync checks all entries first, saves
 * the new owners, and only then replaces folders; a removal works entry by entry, logs what it
 * cannot do, and saves the record last. Writers of the record must not overlap, since each one
 * loads it, changes it in memory and writes the whole back.
 */
#include "component/plugin_sync.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_write.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/uuid.h"
#include "platform/known_folders.h"
#include "state/environment.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;

// Recorded owners: a target below the plugins folder ('/'-separated, links resolved) -> the agent that synced it.
using Owners = std::map<std::string, std::string>;

// A record past 16 MiB counts as unreadable: a sync with entries then fails, and a removal skips
// all of its entries.
constexpr std::uint64_t kMaxOwnersBytes = std::uint64_t{16} << 20;

Error fs_error(const std::error_code& ec, std::string context) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value())).context(std::move(context));
}

fs::path plugins_dir() { return state::tovik_home_dir() / "plugins"; }
// Lies beside the plugins folder, not in it, so the record is not itself among the targets.
fs::path owners_path() { return state::tovik_home_dir() / "plugin-owners.json"; }

// The place of path below folder, both with links resolved, as '/'-separated names; none unless it lies strictly
// below.
std::optional<std::string> place_below(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and only normalizes the rest, so a
  // target that has not been created yet can be placed too.
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::nullopt;
  auto pi = p.begin();
  // Compares whole names, so "plugins-old" does not pass as lying below "plugins". For the folder
  // /h/plugins, the path /h/plugins/a/b gives "a/b", while /h/plugins itself leaves nothing over
  // and is refused.
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return std::nullopt;
  }
  std::string place;
  for (; pi != p.end(); ++pi) {
    if (pi->empty()) continue;
    if (!place.empty()) place += '/';
    place += pi->string();
  }
  if (place.empty()) return std::nullopt;
  return place;
}

// Judges the text alone and does not look at the disk: "a/../b" is refused although it stays
// inside, and a source that does not exist passes here and is skipped later by sync_agent_plugins.
Result<fs::path> checked_source(const fs::path& install_folder, std::string_view source) {
  const fs::path rel(source);
  bool ok = !source.empty() && rel.is_relative() && !rel.has_root_name() && source.find('\\') == std::string_view::npos;
  for (const auto& part : rel)
    if (part == "..") ok = false;
  if (!ok) return fail("plugin source outside the package: {}", source);
  return install_folder / rel;
}

struct Target {
  fs::path path;      // as expanded
  std::string place;  // below the plugins folder, links resolved
};

// Keeps both forms: the expanded path for file operations and messages, the resolved place as the
// key in the owners' record, so two spellings of one folder share one record.
Result<Target> checked_target(std::string_view target) {
  const fs::path plugins = plugins_dir();
  fs::path path = plugin_target_path(target);
  auto place = place_below(path, plugins);
  if (!place) return fail("plugin target outside {}: {}", plugins.string(), path.string());
  return Target{std::move(path), std::move(*place)};
}

bool is_there(const fs::path& p) {
  std::error_code ec;
  // The link itself is looked at, so a dangling link is there. An error other than "not found"
  // also counts as there, which keeps a folder's owner on record when the folder cannot be
  // examined.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Refuses a target that another agent's recorded folder, while it is there, holds, is, or lies inside.
Result<void> check_owner(const Owners& owners, const Target& target, std::string_view owner) {
  for (const auto& [place, by] : owners) {
    if (by == owner) continue;
    // The added "/" keeps the comparison on whole names. With "a/b" recorded for another agent,
    // the targets "a/b" and "a/b/c" lie in its folder, the target "a" holds it, and "a/bc" is
    // unrelated.
    const bool holds_target = place == target.place || target.place.starts_with(place + "/");
    const bool inside_target = place.starts_with(target.place + "/");
    if (!(holds_target || inside_target) || !is_there(plugins_dir() / place)) continue;
    if (holds_target) return fail("plugin target {} belongs to agent '{}'", target.path.string(), by);
    return fail("plugin target {} holds {} of agent '{}'", target.path.string(), (plugins_dir() / place).string(), by);
  }
  return {};
}

Result<Owners> load_owners() {
  const fs::path path = owners_path();
  // No record yet means no owners. A record that is there but unreadable is an error instead,
  // because an empty map would leave every folder free to take.
  if (!is_there(path)) return Owners{};
  // The reason goes into the one message: an apply answers the outermost message of its steps' failures alone.
  auto text = read_small_file(path, kMaxOwnersBytes);
  if (!text) return fail("read plugin owners {}: {}", path.string(), text.error().text());
  auto owners = json::read_json<Owners>(*text);
  if (!owners) return fail("read plugin owners {}: {}", path.string(), owners.error().text());
  return owners;
}

// The temporaries of writes that a crash cut short. Writers of the record take turns (the install lock), so none
// but the one about to write is running.
void remove_stale_owner_temporaries(const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + ".";
  std::error_code ec;
  // The names are collected first and removed afterwards, since what a directory iterator reports
  // is unspecified once entries vanish under it.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.starts_with(prefix) && name.ends_with(".tmp") &&
        it->symlink_status(type_ec).type() == fs::file_type::regular)
      stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove(p, ec);
}

// Drops the records of folders that are gone, except those of keep.
void forget_missing(Owners& owners, const std::set<std::string>& keep = {}) {
  // A sync records its targets before the first copy, when they may not exist yet; keep stops
  // those fresh records from being dropped as missing.
  std::erase_if(owners, [&](const auto& record) {
    return !keep.contains(record.first) && !is_there(plugins_dir() / record.first);
  });
}

Result<void> save_owners(const Owners& owners) {
  const fs::path path = owners_path();
  std::error_code ec;
  // A failure here is not reported by itself; the write below fails on the missing folder and
  // gives the reason.
  fs::create_directories(path.parent_path(), ec);
  remove_stale_owner_temporaries(path);
  auto written = core::atomic_write(path, json::dump_pretty(json::to_json(owners)) + "\n", {});
  if (!written) return fail("save plugin owners {}: {}", path.string(), written.error().to_error().text());
  return {};
}

struct Planned {
  fs::path source;
  Target target;
  // Points into the caller's entries, which must outlive the plan.
  const PluginSync* entry;
};

// Every entry against its bounds, then against the recorded owners (read into owners).
Result<std::vector<Planned>> checked_plan(const fs::path& install_folder, const std::vector<PluginSync>& entries,
                                          Owners& owners) {
  std::vector<Planned> out;
  for (const auto& e : entries) {
    fs::path source = TRY(checked_source(install_folder, e.source));
    Target target = TRY(checked_target(e.target));
    out.push_back({std::move(source), std::move(target), &e});
  }
  // A package without plug-ins does not read the record, so a damaged one cannot stop its install.
  if (out.empty()) return out;
  owners = TRY(load_owners());
  for (const auto& p : out) TRY(check_owner(owners, p.target, p.entry->owner));
  return out;
}

}  // namespace

fs::path plugin_target_path(std::string_view target) {
  // Must come before the "~/" case, which would match this text too and use the user's home
  // instead of the Tovik home. The 9 is the length of "~/.tovik/": "~/.tovik/plugins/a" leaves
  // "plugins/a".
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
    // A plain file in the place of the folder can leave ec clear, so the error is supplied here.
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
      // copy_file follows links: a link to a file arrives as a copy of its content, and a link to
      // a folder is no regular file and fails the copy.
      fs::copy_file(entry, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(fs_error(ec, fmt::format("copy {} -> {}", entry.string(), dest.string())));
    }
    it.increment(ec);
    // A failed increment leaves the iterator at the end, so without this test a listing cut short
    // would pass for a complete copy.
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  return {};
}

Result<void> check_plugin_entries(const fs::path& install_folder, const std::vector<PluginSync>& entries) {
  Owners owners;
  TRY(checked_plan(install_folder, entries, owners));
  return {};
}

Result<std::vector<fs::path>> sync_agent_plugins(const fs::path& install_folder,
                                                 const std::vector<PluginSync>& entries) {
  // Every entry is checked, and the targets' owners recorded, before any is acted on.
  Owners owners;
  const std::vector<Planned> planned = TRY(checked_plan(install_folder, entries, owners));
  std::vector<const Planned*> to_copy;
  const Owners before = owners;
  std::set<std::string> claimed;
  for (const auto& p : planned) {
    std::error_code ec;
    if (!fs::is_directory(p.source, ec)) {
      log::warn(kPluginSyncLogTarget, "pluginsToSync source missing; skipping", {{"source", p.source}});
      continue;
    }
    // May replace another agent's record: the owner check lets that through only when the recorded
    // folder is gone.
    owners[p.target.place] = p.entry->owner;
    claimed.insert(p.target.place);
    to_copy.push_back(&p);
  }
  forget_missing(owners, claimed);
  // Saved before any folder changes: a failed save leaves the targets as they were, and a crash or
  // error during the copies leaves folders that already have an owner.
  if (owners != before) TRY(save_owners(owners));

  std::vector<fs::path> synced;
  for (const Planned* p : to_copy) {
    std::error_code ec;
    // The copy replaces files but deletes none, so files dropped from the new version would linger
    // without this.
    fs::remove_all(p->target.path, ec);  // a failure shows in the copy
    if (auto r = copy_dir_recursive(p->source, p->target.path); !r)
      return fail(std::move(r.error()).context(
          fmt::format("sync plugin {} -> {}", p->source.string(), p->target.path.string())));
    log::info(kPluginSyncLogTarget, "synced agent plugin to ~/.tovik/plugins", {{"target", p->target.path}});
    synced.push_back(p->target.path);
  }
  return synced;
}

void remove_synced_plugins(const std::vector<PluginSync>& entries) {
  auto loaded = entries.empty() ? Result<Owners>(Owners{}) : load_owners();
  // When the record cannot be read the map is empty, which would let each owner check pass; the
  // test of loaded in the loop refuses the entries before that.
  Owners owners = loaded ? std::move(*loaded) : Owners{};
  const Owners before = owners;
  for (const auto& e : entries) {
    auto target = checked_target(e.target);
    if (target && !loaded) target = fail(loaded.error());
    if (target) {
      if (auto mine = check_owner(owners, *target, e.owner); !mine) target = fail(std::move(mine.error()));
    }
    if (!target) {
      log::warn(kPluginSyncLogTarget, "failed to remove synced plugin copy",
                {{"target", plugin_target_path(e.target)}, {"error", target.error().text()}});
      continue;
    }
    std::error_code ec;
    // A target already gone is no failure; its record is dropped below all the same.
    if (is_there(target->path)) {
      fs::remove_all(target->path, ec);
      if (ec)
        log::warn(kPluginSyncLogTarget, "failed to remove synced plugin copy",
                  {{"target", target->path}, {"error", ec.message()}});
    }
  }
  // Saving now would replace the unreadable record with an almost empty one and lose the other
  // agents' ownership.
  if (!loaded) return;
  // Records go by what is left on disk, not by entry: a folder that could not be removed keeps its
  // owner.
  forget_missing(owners);
  if (owners == before) return;
  if (auto saved = save_owners(owners); !saved)
    log::warn(kPluginSyncLogTarget, "failed to save plugin owners", {{"error", saved.error().text()}});
}

}  // namespace tovik::component
