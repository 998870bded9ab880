// Finding, checking and spawning the sales agent's child: a Python web backend served by uvicorn on a loopback
// port.
//
// Three steps, in the order the start runs them: the code folder (the installed package when the component
// registry names one, else the folder resolved at start-up), the interpreter that can run the server (a virtual
// environment's python that imports uvicorn), and the child itself with its command line, folder, log and
// environment. Placing the child in the job and recording it belong to the start; nothing here emits a status
// or changes the application state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "sales_agent/bridge_config.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "state/system_proxy.h"

namespace tovik::sales_agent {

// The component registry's entry "sales-agent", as the host reads it.
struct InstalledSalesAgent {
  std::string install_path;     // "installPath": where the package was installed
  std::string current_version;  // "currentVersion": the installed version
};

// The host's view of the component registry, which set-up hands to the shell's managed state (the registry
// belongs to a subsystem the host does not link). lookup answers the entry "sales-agent", or none when the
// registry cannot be located or holds no such entry; it reads the file afresh on every call and never fails.
struct SalesAgentRegistry {
  std::function<std::optional<InstalledSalesAgent>()> lookup;
};

// The entry, through the shell's registry view; none without one.
std::optional<InstalledSalesAgent> installed_sales_agent(shell::Shell& shell);

// The sales agent's code folder: the entry's install path when it names an existing folder (links followed),
// else fallback (the application state's sales_agent_dir). Never fails, logs nothing.
std::filesystem::path sales_agent_code_dir(const std::optional<InstalledSalesAgent>& installed,
                                           const std::filesystem::path& fallback);
std::filesystem::path sales_agent_code_dir(shell::Shell& shell, const state::AppState& state);

struct SalesAgentLayout {
  std::filesystem::path python;  // the chosen interpreter
  std::filesystem::path dir;     // the code folder
  // "frontend/dist" of the code folder, when "frontend/dist/index.html" in it is a regular file.
  std::optional<std::filesystem::path> frontend_dist;
};

// The interpreters tried for the code folder d, in order: "d/.venv/bin/python", "d/venv/bin/python", and, when
// the parent folder holds a folder "vantor-agent", "<parent>/vantor-agent/.venv/bin/python".
std::vector<std::filesystem::path> sales_agent_python_candidates(const std::filesystem::path& dir);

// Checks the code folder and picks the first candidate that is a regular file (links followed) and exits 0 from
// "python -c 'import uvicorn'" (all three streams on the null device) within check_limit; a check that runs over
// is killed and passed over, as is one that cannot start or exits otherwise. Blocks while the checks run.
// Errors (plain messages): "sales-agent directory not found at {dir}"; "sales-agent venv exists but uvicorn
// isn't installed. Run ... to build the private venv at {d/.venv/bin/python}." when some candidate exists;
// "sales-agent venv not found at {d/.venv/bin/python}. Run ..." when none does.
Result<SalesAgentLayout> locate_sales_agent_blocking(const std::filesystem::path& dir, rt::Duration check_limit);
// The same with a limit of each candidate's own.
using CheckLimitFor = std::function<rt::Duration(const std::filesystem::path& candidate)>;
Result<SalesAgentLayout> locate_sales_agent_blocking(const std::filesystem::path& dir,
                                                     const CheckLimitFor& check_limit);
// The same on the blocking pool.
rt::Task<Result<SalesAgentLayout>> locate_sales_agent(std::filesystem::path dir, rt::Duration check_limit);

// What the child is given besides its layout.
struct SalesAgentSpawn {
  std::uint16_t port = 0;
  std::filesystem::path data_dir;      // the data root's "data": the database "sales-agent.sqlite3" lies in it
  std::filesystem::path material_dir;  // the data root's "materials"
  BridgeConfig bridge;
};

// The arguments after the interpreter, for a port.
std::vector<std::string> sales_agent_arguments(std::uint16_t port);

// The child's command without its streams: the layout's interpreter with sales_agent_arguments, in the code
// folder, with the application's environment changed in this order: PYTHONPATH (the code folder, then ":" and
// the inherited value when there is one), PYTHONUNBUFFERED, PYTHONIOENCODING, VANTOR_TOVIK_ENV,
// VANTOR_TOVIK_API_BASE_URL, VANTOR_TOVIK_APP_VERSION (this build's), the Python child environment, API_PORT,
// API_HOST, SALES_AGENT_DB_PATH and CUSTOMER_DB_PATH (the same file), SALES_AGENT_MATERIAL_DIR,
// SALES_AGENT_FRONTEND_DIST (only with a frontend), the proxy pairs, and PELLRIN_GATEWAY_URL with
// PELLRIN_BRIDGE_SECRET only when the bridge is enabled and its secret is not empty.
platform::Command sales_agent_command(const SalesAgentLayout& layout, const SalesAgentSpawn& spawn,
                                      const state::EnvPairs& proxy);

// Starts the child: empty standard input, both output streams into the "sales-agent" child log, prepared for
// the job, killed when the handle is dropped; the proxy pairs are the system's. Returns once the process
// exists. Fails with "failed to spawn sales-agent backend ({python})" over the system's error.
Result<platform::Child> spawn_sales_agent(const SalesAgentLayout& layout, const SalesAgentSpawn& spawn);

}  // namespace tovik::sales_agent
