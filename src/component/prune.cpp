#include "component/prune.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "component/extract.h"
#include "core/semver.h"
#include "core/text.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".staging-";

// The entries of a folder; empty when it cannot be listed. An entry that cannot be read is left out.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

std::string name_of(const fs::path& p) { return core::utf8_lossy(p.filename().string()); }

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

void prune_agent_versions(const fs::path& install_root, std::optional<std::string_view> current,
                          std::optional<std::string_view> previous) {
  // A version to keep that an interrupted update left set aside is put back rather than cleared with the staging
  // folders; one that cannot be put back stays set aside.
  std::vector<std::string> set_aside;
  for (const auto version : {current, previous})
    if (version && !restore_set_aside_version(install_root, *version)) set_aside.push_back(set_aside_name(*version));
  for (const auto& entry : entries_of(install_root)) {
    const std::string name = name_of(entry);
    if (name.starts_with(kStagingPrefix) && std::find(set_aside.begin(), set_aside.end(), name) == set_aside.end())
      remove_tree(entry);
  }

  for (const auto& entry : entries_of(install_root)) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(entry, ec)) || ec) continue;
    const std::string name = name_of(entry);
    if (name.starts_with('.')) continue;
    if (name == current || name == previous) continue;
    // Read as the registry's versions are read: white space around the version does not make it another name.
    if (!core::SemVer::parse_trimmed(name)) continue;
    remove_tree(entry);
  }
}

}  // namespace tovik::component
