#include "children/child_env.h"

#include <sys/stat.h>

#include <string_view>

#include "core/text.h"
#include "platform/known_folders.h"
#include "state/environment.h"

namespace tovik::children {
namespace {

namespace fs = std::filesystem;

// The metadata of the entry can be read (links followed).
bool entry_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool regular_file_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void apply_child_env(platform::Command& cmd, const fs::path& tovik_home, const std::optional<fs::path>& local_data) {
  if (local_data) cmd.env("PYTHONPYCACHEPREFIX", (*local_data / "Tovik" / "pycache").string());
  cmd.env("TOVIK_HOME", tovik_home.string());
  cmd.env("VANTOR_HOME", tovik_home.string());
  cmd.env_remove("VANTOR_AUTO_VISIBLE_BROWSER");
  cmd.env("VANTOR_DISABLE_LOCAL_STT", "1");
}

void apply_child_env(platform::Command& cmd) {
  auto local = platform::local_data_dir();
  apply_child_env(cmd, state::tovik_home_dir(), local ? std::optional<fs::path>(*local) : std::nullopt);
}

Result<PythonLocation> find_python(const fs::path& core, const std::optional<std::string>& search_path) {
  if (!entry_at(core))
    return fail("agent core folder not found at {} (set VANTOR_CORE_DIR to the agent core's folder)", core.string());
  const fs::path candidates[] = {core / ".venv" / "bin" / "python", core / "venv" / "bin" / "python"};
  for (const auto& c : candidates) {
    if (entry_at(c)) return PythonLocation{c, core};
  }
  if (search_path) {
    for (const char* name : {"python", "python3"}) {
      std::string_view rest(*search_path);
      for (;;) {
        auto colon = rest.find(':');
        // An empty entry is the working folder, as for any lookup along PATH.
        fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
        if (regular_file_at(candidate)) return PythonLocation{candidate, core};
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  return fail("No Python interpreter found. Expected one of [{}, {}] or `python` on PATH.",
              core::debug_quote(candidates[0].string()), core::debug_quote(candidates[1].string()));
}

Result<PythonLocation> find_python(const fs::path& core) { return find_python(core, platform::env_var("PATH")); }

}  // namespace tovik::children
