// The environment every Python child shares, and the interpreter lookup of the children that run from the
// agent core folder (the ACP adapter and the gateway).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/process.h"

namespace tovik::children {

// Sets, on the child's command only: "PYTHONPYCACHEPREFIX" (the local data folder's "Tovik/pycache", when that
// folder resolves; otherwise the variable stays as the child would inherit it), "TOVIK_HOME" and "VANTOR_HOME"
// (both the Tovik home), "VANTOR_DISABLE_LOCAL_STT" = "1"; and removes "VANTOR_AUTO_VISIBLE_BROWSER".
// Overwrites earlier settings of those names; creates no folder. Callers apply it before their proxy variables.
void apply_child_env(platform::Command& cmd);
// The same with the folders given.
void apply_child_env(platform::Command& cmd, const std::filesystem::path& tovik_home,
                     const std::optional<std::filesystem::path>& local_data);

// An interpreter and the agent core folder it was found for (the child's working folder).
struct PythonLocation {
  std::filesystem::path python;
  std::filesystem::path vantor_core_dir;
};

// The interpreter for the agent core folder: ".venv/bin/python", then "venv/bin/python" in it (whatever kind
// of entry exists there), then the first regular file named "python", then "python3", along PATH (split on
// ":"). Fails with "agent core folder not found at {} (set VANTOR_CORE_DIR to the agent core's folder)" when the
// folder does not exist, and with "No Python interpreter found. Expected one of [...] or `python` on PATH." when
// nothing is found.
Result<PythonLocation> find_python(const std::filesystem::path& vantor_core_dir);
// The same with the search path given (none: PATH is not set).
Result<PythonLocation> find_python(const std::filesystem::path& vantor_core_dir,
                                   const std::optional<std::string>& search_path);

}  // namespace tovik::children
