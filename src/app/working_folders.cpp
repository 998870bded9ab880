/*
 * Chooses the working folders by testing candidate paths in a fixed order. What is known of the
 * process reaches the resolvers through a FolderProbe: of_process fills one from the running
 * program, and a caller can pass another to get answers that don't depend on it. The project root
 * has to be settled first, because the agent core and the sales-agent code are looked for in it
 * and beside it before the resource and bundle folders are tried. A lookup that finds nothing
 * answers nullopt, which sends its caller on to the next candidate or the fallback.
 */
#include "app/working_folders.h"

#include <unistd.h>

#include <initializer_list>
#include <system_error>

#include "core/text.h"
#include "platform/env_overlay.h"

namespace tovik::app {

namespace fs = std::filesystem;

namespace {

// An override variable: set and valid UTF-8, used as it stands.
std::optional<fs::path> override_of(const FolderProbe& probe, const char* name) {
  // Calling an empty std::function throws, so a probe without env counts as one with no variables
  // set.
  if (!probe.env) return std::nullopt;
  auto value = probe.env(name);
  // A variable that is set but empty comes back as an empty path, not as nothing, so it still ends
  // the caller's search.
  if (!value || !core::valid_utf8(*value)) return std::nullopt;
  return fs::path(*value);
}

// The error_code form does not throw: a path that is missing or cannot be examined counts as no
// directory. Links are followed, so a link to a directory qualifies.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The canonical form when the file system gives one, else the path as built.
fs::path canonical_or_built(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::optional<fs::path> exe_dir(const FolderProbe& probe) {
  // A bare file name has no parent; the empty path it would give makes later joins relative to the
  // working folder.
  if (!probe.executable || !probe.executable->has_parent_path()) return std::nullopt;
  return probe.executable->parent_path();
}

std::optional<fs::path> resource_dir(const FolderProbe& probe) {
  if (!probe.resource_dir) return std::nullopt;
  auto r = probe.resource_dir();
  if (!r) return std::nullopt;
  return *r;
}

// The first of `names` below `base` that is a directory, as built.
std::optional<fs::path> first_dir_below(const fs::path& base, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (is_dir(base / name)) return base / name;
  return std::nullopt;
}

}  // namespace

FolderProbe FolderProbe::of_process() {
  FolderProbe probe;
  probe.env = [](std::string_view name) { return platform::env_var(name); };
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) probe.current_dir = cwd;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) probe.executable = exe;
  std::optional<fs::path> exe_folder;
  if (probe.executable && probe.executable->has_parent_path()) exe_folder = probe.executable->parent_path();
  // The folder is captured by value because the lambda lives on in the returned probe after this
  // function's locals are gone.
  probe.resource_dir = [exe_folder]() -> Result<fs::path> {
    if (!exe_folder) return fail("the executable's folder is unknown");
    return *exe_folder;
  };
  probe.data_root_folders = [] { return sales_agent::DataRootFolders::of_process(); };
  return probe;
}

std::optional<fs::path> find_project_root(const fs::path& start) {
  fs::path p = start;
  while (true) {
    if (is_dir(p / kCheckoutMarker)) return p;
    // The parent of "/" is "/" again, and that of a one-part relative path is empty; the walk ends
    // at either. From "/a/b" it tests "/a/b", "/a" and "/".
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

std::optional<fs::path> packaged_install_dir(const FolderProbe& probe) {
  auto dir = exe_dir(probe);
  if (!dir || !is_dir(*dir / "vantor-agent")) return std::nullopt;
  return dir;
}

std::optional<fs::path> packaged_install_dir() { return packaged_install_dir(FolderProbe::of_process()); }

std::optional<fs::path> bundle_resource_dir(const FolderProbe& probe) {
  auto macos = exe_dir(probe);
  // Both folder names must match exactly: "/x/Contents/MacOS/app" leads to
  // "/x/Contents/Resources", while any other layout gives nothing.
  if (!macos || macos->filename() != "MacOS") return std::nullopt;
  fs::path contents = macos->parent_path();
  if (contents.filename() != "Contents") return std::nullopt;
  fs::path resources = contents / "Resources";
  if (!is_dir(resources)) return std::nullopt;
  return resources;
}

namespace {

// A checkout wins over an installation, so a program built inside a source tree uses that tree
// even when an agent folder lies next to the executable.
fs::path project_root_candidate(const FolderProbe& probe) {
  if (auto o = override_of(probe, kProjectRootVariable)) return *o;
  if (probe.current_dir)
    if (auto root = find_project_root(*probe.current_dir)) return *root;
  if (auto dir = exe_dir(probe))
    if (auto root = find_project_root(*dir)) return *root;
  if (auto installed = packaged_install_dir(probe)) return *installed;
  // Neither the folder's existence nor its encoding is tested, so once the variable is set the
  // candidates below are not reached.
  if (probe.env)
    if (auto profile = probe.env(kProfileVariable)) return fs::path(*profile);
  if (auto res = resource_dir(probe)) return *res;
  if (probe.current_dir) return *probe.current_dir;
  return fs::path(".");
}

}  // namespace

fs::path resolve_project_root(const FolderProbe& probe) {
  fs::path root = project_root_candidate(probe);
  // The agent is handed this folder as its working folder, which must be absolute: a relative value is taken
  // against ours, joined as text only (links stay, "." and ".." stay).
  if (root.is_absolute() || !probe.current_dir || !probe.current_dir->is_absolute()) return root;
  // Joining an empty path would add a trailing slash, "/work/" instead of "/work".
  if (root.empty()) return *probe.current_dir;
  // With "/work" as the working folder, "../x" becomes "/work/../x".
  return *probe.current_dir / root;
}

fs::path resolve_vantor_core_dir(const fs::path& project_root, const FolderProbe& probe) {
  if (auto o = override_of(probe, kCoreDirVariable)) return *o;
  fs::path in_root = project_root / "vantor-agent";
  if (is_dir(in_root)) return canonical_or_built(in_root);
  fs::path beside = project_root / ".." / "vantor-core";
  if (is_dir(beside)) return canonical_or_built(beside);
  if (auto res = resource_dir(probe))
    if (auto found = first_dir_below(*res, {"vantor-agent", "vantor-core"})) return *found;
  if (auto bundle = bundle_resource_dir(probe))
    if (auto found = first_dir_below(*bundle, {"vantor-agent", "vantor-core"})) return *found;
  // The fallback is the first choice as built, not canonical, and it may not exist.
  return in_root;
}

fs::path resolve_sales_agent_dir(const fs::path& project_root, const FolderProbe& probe) {
  if (auto o = override_of(probe, kSalesAgentDirVariable)) return *o;
  // Order decides: the first candidate that is a directory wins, so a copy in the project root
  // hides one beside it or in an installation.
  std::vector<fs::path> candidates{project_root / "sales-agent", project_root / ".." / "sales-agent"};
  if (auto res = resource_dir(probe)) candidates.push_back(*res / "sales-agent");
  if (auto bundle = bundle_resource_dir(probe)) candidates.push_back(*bundle / "sales-agent");
  if (auto dir = exe_dir(probe)) candidates.push_back(*dir / "sales-agent");
  for (const auto& c : candidates)
    if (is_dir(c)) return canonical_or_built(c);
  return project_root / "sales-agent";
}

fs::path resolve_sales_agent_db_path(const fs::path& /*project_root*/, const FolderProbe& probe) {
  sales_agent::DataRootFolders folders =
      probe.data_root_folders ? probe.data_root_folders() : sales_agent::DataRootFolders::of_process();
  return sales_agent::sales_agent_data_root(folders) / "data" / "sales-agent.sqlite3";
}

WorkingFolders resolve_working_folders(const FolderProbe& probe) {
  WorkingFolders f;
  f.project_root = resolve_project_root(probe);
  f.vantor_core_dir = resolve_vantor_core_dir(f.project_root, probe);
  f.sales_agent_dir = resolve_sales_agent_dir(f.project_root, probe);
  f.sales_agent_db_path = resolve_sales_agent_db_path(f.project_root, probe);
  return f;
}

}  // namespace tovik::app
