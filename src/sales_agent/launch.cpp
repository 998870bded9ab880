/*
 * Turns a code folder into a running Python server process. The folder comes from the component
 * registry or a fallback, the locate functions test its interpreters by running them and return a
 * layout, and spawn_sales_agent builds a command from that layout and starts it. Locating must
 * come first, since the command takes its interpreter, working folder and frontend path from the
 * layout without checking them again. Failures to locate or spawn travel back as Result messages,
 * and no state is kept here between calls.
 */
#include "sales_agent/launch.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "children/child_env.h"
#include "children/job_object.h"
#include "core/version.h"
#include "platform/env_overlay.h"
#include "state/environment.h"

namespace tovik::sales_agent {

namespace fs = std::filesystem;

namespace {

// A failed stat, whatever the reason, counts as no folder, so callers fall through to their
// alternative.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file once links are followed (a virtual environment's python is a link to the system's).
bool is_file_after_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Accepts an entry of any kind, not just a folder. stat follows links, so a dangling link counts
// as absent.
bool path_exists_any(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Waits for the child to exit within limit; a child still running then is killed and reaped. True when it
// exited 0 in time.
bool exits_cleanly_within(platform::Child& child, rt::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remainder is worked out anew on each pass, so an interrupted poll does not extend the
    // limit. It is cut to whole milliseconds: with 0.4 ms left it is 0 and the wait ends.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd pfd {};
    // A pidfd becomes readable when its process exits, so poll sleeps until then instead of
    // checking at intervals.
    pfd.fd = child.pidfd();
    pfd.events = POLLIN;
    // The cap keeps the value within poll's int; a longer limit is waited out in slices. With 90 s
    // left, one poll takes up to 60 s and the next pass the remaining 30 s.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  // Reached on exit, timeout and poll error alike. This last look means a child that ended right
  // at the deadline is still judged by its exit status; otherwise it is killed, then waited for so
  // that no zombie stays behind.
  auto status = child.try_wait();
  if (status && *status) return (*status)->success();
  (void)child.kill();
  (void)child.wait();
  return false;
}

// Runs "python -c 'import uvicorn'" with every stream on the null device.
bool imports_uvicorn(const fs::path& python, rt::Duration limit) {
  platform::Command cmd(python);
  cmd.args({"-c", "import uvicorn"})
      .stdin_stream(platform::Stdio::null())
      .stdout_stream(platform::Stdio::null())
      .stderr_stream(platform::Stdio::null())
      .kill_on_drop();
  auto child = platform::spawn(std::move(cmd));
  // An interpreter that cannot be started counts as one without uvicorn, so the search goes on to
  // the next candidate.
  if (!child) return false;
  return exits_cleanly_within(*child, limit);
}

}  // namespace

std::optional<InstalledSalesAgent> installed_sales_agent(shell::Shell& shell) {
  auto registry = shell.managed().get<SalesAgentRegistry>();
  // The empty lookup is ruled out as well, because calling an empty std::function throws.
  if (!registry || !registry->lookup) return std::nullopt;
  return registry->lookup();
}

fs::path sales_agent_code_dir(const std::optional<InstalledSalesAgent>& installed, const fs::path& fallback) {
  if (installed && !installed->install_path.empty() && is_folder(installed->install_path))
    return installed->install_path;
  return fallback;
}

fs::path sales_agent_code_dir(shell::Shell& shell, const state::AppState& state) {
  return sales_agent_code_dir(installed_sales_agent(shell), state.sales_agent_dir);
}

std::vector<fs::path> sales_agent_python_candidates(const fs::path& dir) {
  std::vector<fs::path> out = {dir / ".venv" / "bin" / "python", dir / "venv" / "bin" / "python"};
  // The root folder is its own parent, hence the comparison with dir. For "/opt/a" the shared
  // environment is looked for under "/opt/vantor-agent".
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && is_folder(parent / "vantor-agent"))
    out.push_back(parent / "vantor-agent" / ".venv" / "bin" / "python");
  return out;
}

Result<SalesAgentLayout> locate_sales_agent_blocking(const fs::path& dir, rt::Duration check_limit) {
  // Gives every candidate the same limit. The limits add up: three candidates at 20 s each can
  // block for about a minute.
  return locate_sales_agent_blocking(dir, [check_limit](const fs::path&) { return check_limit; });
}

Result<SalesAgentLayout> locate_sales_agent_blocking(const fs::path& dir, const CheckLimitFor& check_limit) {
  if (!path_exists_any(dir)) return fail(fmt::format("sales-agent directory not found at {}", dir.string()));
  const auto candidates = sales_agent_python_candidates(dir);
  std::optional<fs::path> python;
  // Remembers that an interpreter was found even if its import failed, which decides between the
  // two error messages below.
  bool any_exists = false;
  for (const auto& candidate : candidates) {
    if (!is_file_after_links(candidate)) continue;
    any_exists = true;
    if (imports_uvicorn(candidate, check_limit(candidate))) {
      python = candidate;
      break;
    }
  }
  if (!python) {
    // Both messages name the first candidate, the place to build the environment, even when the
    // interpreter that failed was a later one.
    const std::string first = candidates.front().string();
    if (any_exists) {
      return fail(fmt::format(
          "sales-agent venv exists but uvicorn isn't installed. Run `scripts/ci-prepare-vantor-venv.sh` to build the "
          "private venv at {}.",
          first));
    }
    return fail(fmt::format("sales-agent venv not found at {}. Run `scripts/ci-prepare-vantor-venv.sh`.", first));
  }
  SalesAgentLayout layout{*python, dir, std::nullopt};
  if (is_file_after_links(dir / "frontend" / "dist" / "index.html")) layout.frontend_dist = dir / "frontend" / "dist";
  return layout;
}

// dir is taken by value and moved into the job, so the work on the blocking pool does not depend
// on the caller's path staying alive.
rt::Task<Result<SalesAgentLayout>> locate_sales_agent(fs::path dir, rt::Duration check_limit) {
  // A named job: GCC 12 destroys a temporary in a co_await's operand twice.
  auto job = [dir = std::move(dir), check_limit] { return locate_sales_agent_blocking(dir, check_limit); };
  co_return co_await rt::run_blocking(std::move(job));
}

std::vector<std::string> sales_agent_arguments(std::uint16_t port) {
  return {"-X",
          "utf8",
          "-u",
          "-m",
          "uvicorn",
          "backend.main:app",
          "--host",
          "127.0.0.1",
          "--port",
          std::to_string(port),
          "--timeout-graceful-shutdown",
          "3"};
}

platform::Command sales_agent_command(const SalesAgentLayout& layout, const SalesAgentSpawn& spawn,
                                      const state::EnvPairs& proxy) {
  platform::Command cmd(layout.python);
  cmd.args(sales_agent_arguments(spawn.port)).current_dir(layout.dir);
  const std::string dir = layout.dir.string();
  if (auto inherited = platform::env_var("PYTHONPATH")) {
    // The code folder goes first so that its modules are found before inherited ones of the same
    // name: "/opt/a" with "/x" inherited gives "/opt/a:/x".
    cmd.env("PYTHONPATH", fmt::format("{}:{}", dir, *inherited));
  } else {
    cmd.env("PYTHONPATH", dir);
  }
  cmd.env("PYTHONUNBUFFERED", "1");
  cmd.env("PYTHONIOENCODING", "utf-8");
  cmd.env("VANTOR_TOVIK_ENV", std::string(state::app_env_name(state::app_env())));
  cmd.env("VANTOR_TOVIK_API_BASE_URL", state::api_base_url());
  cmd.env("VANTOR_TOVIK_APP_VERSION", std::string(core::kAppVersion));
  children::apply_child_env(cmd);
  // Set after the shared child environment, and with the same port as the command line, so both
  // tell the child the same address.
  cmd.env("API_PORT", std::to_string(spawn.port));
  cmd.env("API_HOST", "127.0.0.1");
  const std::string db = (spawn.data_dir / "sales-agent.sqlite3").string();
  cmd.env("SALES_AGENT_DB_PATH", db);
  cmd.env("CUSTOMER_DB_PATH", db);
  cmd.env("SALES_AGENT_MATERIAL_DIR", spawn.material_dir.string());
  if (layout.frontend_dist) cmd.env("SALES_AGENT_FRONTEND_DIST", layout.frontend_dist->string());
  for (const auto& [name, value] : proxy) cmd.env(name, value);
  // The address and the secret are passed together or not at all; an enabled bridge with an empty
  // secret adds neither.
  if (spawn.bridge.enabled && !spawn.bridge.shared_secret.empty()) {
    cmd.env("PELLRIN_GATEWAY_URL", fmt::format("http://127.0.0.1:{}", spawn.bridge.local_server_port));
    cmd.env("PELLRIN_BRIDGE_SECRET", spawn.bridge.shared_secret);
  }
  return cmd;
}

Result<platform::Child> spawn_sales_agent(const SalesAgentLayout& layout, const SalesAgentSpawn& spawn) {
  // The proxy pairs are obtained anew for each spawn.
  auto child = children::spawn_logged_for_job(sales_agent_command(layout, spawn, state::apply_system_proxy_env()),
                                              "sales-agent");
  if (!child) {
    return fail(std::move(child.error())
                    .context(fmt::format("failed to spawn sales-agent backend ({})", layout.python.string())));
  }
  return std::move(*child);
}

}  // namespace tovik::sales_agent
