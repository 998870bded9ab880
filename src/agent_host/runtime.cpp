/*
 * Launches an agent's Python backend and keeps it going through a chain of detached tasks.
 * start_backend spawns the child and starts a health probe; a healthy probe hands over to a death
 * watcher, while a failed probe or a death schedules an automatic restart that enters
 * start_backend again. The tasks share the AgentHost: op_lock puts starts and stops in sequence,
 * the child slot says which process is current, and restarts holds the times of recent automatic
 * restarts. Supervision holds its child only weakly and compares it with the slot, so emptying or
 * refilling the slot ends it. Where both locks are needed, op_lock comes before the child lock.
 */
#include "agent_host/runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "auth/auth_error.h"
#include "children/child_env.h"
#include "children/child_registry.h"
#include "children/job_object.h"
#include "children/port_reclaim.h"
#include "children/stop_child.h"
#include "core/log.h"
#include "gateway/conflict.h"
#include "net/loopback_http.h"
#include "platform/env_overlay.h"
#include "platform/process_lookup.h"
#include "state/system_proxy.h"

namespace tovik::agent_host {
namespace {

namespace fs = std::filesystem;
namespace as = agent_status;
using ChildPtr = std::shared_ptr<platform::Child>;

constexpr std::string_view kTarget = "vantor_tovik_lib::agent_host::runtime";
constexpr std::string_view kDefaultModule = "backend.main:app";
constexpr std::uint64_t kDefaultGracefulShutdownSeconds = 3;

// stat follows links, which matters because the python of a virtual environment is often a
// symlink; a dangling link counts as no file.
bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the slot still holds the child a task was started for.
bool holds(const ChildPtr& slot, const std::weak_ptr<platform::Child>& mine) {
  // lock() gives null once the child is gone. Without the null check an expired reference would
  // match an empty slot, since both pointers would be null.
  auto me = mine.lock();
  return me && slot.get() == me.get();
}

// Clears the agent's port. Ends the holder only when it is a Python program this application started (listed
// in the child registry with the start time it still has); any other holder is refused and left running.
rt::Task<Result<void>> clear_port(std::uint16_t port, const AgentHostSettings& settings) {
  namespace pr = children::port_reclaim;
  auto outcome = co_await children::reclaim_port(port, settings.orphan_release_limit, settings.conflict.poll_interval);
  if (auto* foreign = std::get_if<pr::Foreign>(&outcome)) {
    co_return fail("port {} held by {} (pid {}); stop it and retry", port, foreign->holder.name, foreign->holder.pid);
  }
  if (auto* failed = std::get_if<pr::KillFailed>(&outcome)) {
    co_return fail("kill orphan on port {}: {}", port, failed->error);
  }
  if (auto* ended = std::get_if<pr::Reclaimed>(&outcome)) {
    log::info(kTarget, "ended an orphaned agent backend holding the port",
              {{"pid", ended->holder.pid}, {"port", port}});
  }
  // The holder was ended in this case too, hence the same log line, but the port did not come free
  // within orphan_release_limit, so the start fails all the same.
  if (auto* still = std::get_if<pr::StillHeld>(&outcome)) {
    log::info(kTarget, "ended an orphaned agent backend holding the port",
              {{"pid", still->holder.pid}, {"port", port}});
    co_return fail("port {} still held after reaping orphan", port);
  }
  co_return Result<void>{};
}

// Declared ahead because the calls form a circle: start, probe, watcher, restart, start.
rt::Task<void> agent_health_probe(AgentLaunchSpec spec, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                                  std::weak_ptr<platform::Child> child, AgentHostSettings settings);
rt::Task<void> agent_death_watcher(AgentLaunchSpec spec, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                                   std::weak_ptr<platform::Child> child, AgentHostSettings settings);
void schedule_agent_restart(const rt::Executor& ex, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                            AgentLaunchSpec spec, AgentHostSettings settings);

// A requested start ignores a stopped status; an automatic one gives way to it.
enum class StartKind { requested, automatic };

// Statuses handed to set_agent_status are named locals, never temporaries in the co_await's argument list:
// GCC 12 destroys such a temporary twice.

rt::Task<AgentStatus> start_backend(AgentLaunchSpec spec, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                                    AgentHostSettings settings, StartKind kind) {
  // Held until the function returns, port clearing and spawn included. A stop that arrives
  // meanwhile waits, then finds the new child in the slot and takes it out.
  auto op = co_await host->op_lock.lock();
  if (kind == StartKind::automatic) {
    // A stop since the crash ends the automatic restarts.
    auto current = co_await host->status.get();
    if (std::holds_alternative<as::Stopped>(current)) {
      log::info(kTarget, "automatic restart skipped: the agent was stopped", {{"agent", spec.agent_id}});
      co_return current;
    }
  }
  {
    auto slot = co_await host->child.write();
    if (*slot) {
      auto exited = (*slot)->try_wait();
      // Only a clear "still running" answer ends the start here. An exited child, or one whose
      // state cannot be read, is dropped from the slot and replaced.
      if (exited && !*exited) co_return co_await host->status.get();
      slot->reset();
    }
  }

  // The slot is empty by now, so a holder found on the port is not this host's current child.
  // Neither a failure here nor a failed spawn schedules another restart: that is left to the probe
  // and the watcher, so an automatic restart that meets a taken port ends the chain with crashed.
  auto cleared = co_await clear_port(spec.port, settings);
  if (!cleared) {
    AgentStatus crashed = as::Crashed{cleared.error().text()};
    co_await set_agent_status(shell, *host, spec.agent_id, crashed);
    co_return crashed;
  }

  AgentStatus starting = as::Starting{};
  co_await set_agent_status(shell, *host, spec.agent_id, starting);
  // Capturing spec by reference works because this coroutine stays suspended, its frame alive,
  // until the blocking work is done.
  auto spawned = co_await rt::run_blocking([&spec] { return spawn_agent_backend(spec); });
  if (!spawned) {
    AgentStatus crashed = as::Crashed{spawned.error().text()};
    co_await set_agent_status(shell, *host, spec.agent_id, crashed);
    co_return crashed;
  }
  auto child = std::make_shared<platform::Child>(std::move(*spawned));
  // The recorded pid is what lets a later clear_port tell this backend, should it be orphaned,
  // from a foreign program.
  co_await rt::run_blocking([&child] {
    children::assign_to_job_object(*child);
    children::record_child_pid(child->id());
  });
  {
    // The slot is filled before the probe is spawned; otherwise the probe's first look could find
    // it empty and give up.
    auto slot = co_await host->child.write();
    *slot = child;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // The probe receives the child as a weak reference, so the slot becomes its owner once this
  // function returns. Running is published later, by the probe.
  rt::spawn(ex, agent_health_probe(spec, shell, host, child, settings));
  co_return starting;
}

rt::Task<void> agent_health_probe(AgentLaunchSpec spec, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                                  std::weak_ptr<platform::Child> child, AgentHostSettings settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Asked before each request, so that a stopped backend is not polled up to the limit. The read
  // lock lasts only for the comparison and does not hold up a stop during a request.
  auto still_mine = [host, child]() -> rt::Task<bool> {
    auto slot = co_await host->child.read();
    co_return holds(*slot, child);
  };
  auto healthy = co_await wait_for_agent_health(spec.port, settings, still_mine);

  // The child lock is held until the verdict is published, so a stop (which empties the slot first) always
  // publishes after it.
  auto slot = co_await host->child.write();
  // Checked again under the write lock, since the child may have been replaced after the last
  // still_mine. An abandoned wait ends here as well, and so publishes no crash.
  if (!holds(*slot, child)) {
    log::debug(kTarget, "health probe ended: its backend was stopped or replaced", {{"agent", spec.agent_id}});
    co_return;
  }
  if (healthy) {
    AgentStatus running = as::Running{spec.port};
    co_await set_agent_status(shell, *host, spec.agent_id, std::move(running));
    slot.unlock();
    rt::spawn(ex, agent_death_watcher(std::move(spec), shell, host, std::move(child), settings));
    co_return;
  }
  // The unhealthy backend is stopped with the slot still locked, so a start waiting for the slot
  // goes on to the port check only afterwards.
  ChildPtr dead = std::move(*slot);
  slot->reset();
  co_await children::stop_child(std::move(dead));
  AgentStatus crashed = as::Crashed{healthy.error().text()};
  co_await set_agent_status(shell, *host, spec.agent_id, std::move(crashed));
  slot.unlock();
  schedule_agent_restart(ex, shell, std::move(host), std::move(spec), settings);
}

rt::Task<void> agent_death_watcher(AgentLaunchSpec spec, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                                   std::weak_ptr<platform::Child> child, AgentHostSettings settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Sleeping first means a death is noticed up to one period late, 3 seconds by default.
    co_await rt::sleep_for(settings.death_watch_period);
    auto slot = co_await host->child.write();
    if (!holds(*slot, child)) {
      log::debug(kTarget, "death watcher ended: its backend was stopped or replaced", {{"agent", spec.agent_id}});
      co_return;
    }
    auto exited = (*slot)->try_wait();
    // A failed look ends the watch: the status stays as it was and no restart is scheduled.
    if (!exited) {
      log::warn(kTarget, "agent death watcher try_wait failed", {{"error", exited.error()}});
      co_return;
    }
    // The inner optional is empty while the process runs. Going round the loop destroys slot, so
    // the child lock is not held during the sleep.
    if (!*exited) continue;
    const std::string message = fmt::format("agent {} exited (code={})", spec.agent_id, (*exited)->code_debug());
    log::warn(kTarget, message);
    // The lock is kept from here until crashed is published. A stop waiting for the slot therefore
    // publishes stopped last, and the automatic restart then sees it.
    slot->reset();
    AgentStatus crashed = as::Crashed{message};
    co_await set_agent_status(shell, *host, spec.agent_id, std::move(crashed));
    slot.unlock();
    schedule_agent_restart(ex, shell, std::move(host), std::move(spec), settings);
    co_return;
  }
}

rt::Task<void> agent_auto_restart(AgentLaunchSpec spec, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                                  AgentHostSettings settings) {
  const auto now = std::chrono::steady_clock::now();
  {
    auto restarts = co_await host->restarts.write();
    // A sliding window. With 3 restarts in 60 seconds, restarts let through at 0, 10 and 20 make a
    // crash at 30 give up, while one at 60 drops the entry from 0, counts two and goes through.
    // Requested starts add no entry.
    std::erase_if(*restarts, [&](const auto& at) { return now - at >= settings.restart_window; });
    if (restarts->size() >= settings.restart_limit) {
      log::warn(kTarget, "too many restarts in window \u2014 giving up", {{"agent", spec.agent_id}});
      co_return;
    }
    // Counted before the pause, so a restart uses up its place even if start_backend then skips
    // it.
    restarts->push_back(now);
  }
  // No lock is held during the pause. A stop or a requested start may come in between, and
  // start_backend then finds the stopped status or the live child and leaves it alone.
  co_await rt::sleep_for(settings.restart_pause);
  (void)co_await start_backend(std::move(spec), shell, std::move(host), settings, StartKind::automatic);
}

void schedule_agent_restart(const rt::Executor& ex, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                            AgentLaunchSpec spec, AgentHostSettings settings) {
  rt::spawn(ex, agent_auto_restart(std::move(spec), shell, std::move(host), settings));
}

}  // namespace

// Characters other than "-" and a to z pass unchanged, digits included: "crm-agent2" gives
// "CRM_AGENT2_DB_PATH".
std::string db_path_variable(std::string_view agent_id) {
  std::string name;
  for (char c : agent_id) {
    if (c == '-') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name + "_DB_PATH";
}

platform::Command agent_backend_command(const AgentLaunchSpec& spec) {
  const auto& launch = spec.manifest.launch;
  platform::Command cmd(spec.interpreter);
  cmd.args({"-X", "utf8", "-u", "-m", "uvicorn", launch.module.value_or(std::string(kDefaultModule)), "--host",
            "127.0.0.1", "--port", std::to_string(spec.port), "--timeout-graceful-shutdown",
            std::to_string(launch.graceful_shutdown_seconds.value_or(kDefaultGracefulShutdownSeconds))});
  cmd.current_dir(spec.install_path);

  // Python searches PYTHONPATH from left to right, so the package's own modules win over inherited
  // ones of the same name.
  if (auto inherited = platform::env_var("PYTHONPATH")) {
    cmd.env("PYTHONPATH", fmt::format("{}:{}", spec.install_path.string(), *inherited));
  } else {
    cmd.env("PYTHONPATH", spec.install_path.string());
  }
  cmd.env("PYTHONUNBUFFERED", "1");
  cmd.env("PYTHONIOENCODING", "utf-8");
  children::apply_child_env(cmd);
  cmd.env("API_PORT", std::to_string(spec.port));
  cmd.env("API_HOST", "127.0.0.1");
  cmd.env("TOVIK_AGENT_DATA_DIR", spec.data_dir.string());
  if (const auto& root_env = spec.manifest.data.root_env) cmd.env(*root_env, spec.data_dir.string());
  // The database lies in a "data" folder below data_dir: for data_dir "/d" and file "crm.db" the
  // variable holds "/d/data/crm.db".
  if (const auto& db_file = spec.manifest.data.db_file_name) {
    cmd.env(db_path_variable(spec.agent_id), (spec.data_dir / "data" / *db_file).string());
  }
  for (auto& [name, value] : state::apply_system_proxy_env()) cmd.env(name, value);
  return cmd;
}

Result<platform::Child> spawn_agent_backend(const AgentLaunchSpec& spec) {
  if (!is_file(spec.interpreter)) return fail("agent venv python not found: {}", spec.interpreter.string());
  auto child = children::spawn_logged_for_job(agent_backend_command(spec), spec.agent_id);
  if (!child) {
    return fail(
        std::move(child.error()).context(fmt::format("spawn agent {} ({})", spec.agent_id, spec.interpreter.string())));
  }
  return std::move(*child);
}

rt::Task<AgentStatus> start_agent_backend(AgentLaunchSpec spec, shell::Shell& shell, std::shared_ptr<AgentHost> host,
                                          AgentHostSettings settings) {
  co_return co_await start_backend(std::move(spec), shell, std::move(host), settings, StartKind::requested);
}

rt::Task<void> stop_agent_backend(shell::Shell& shell, std::shared_ptr<AgentHost> host, std::string agent_id) {
  auto op = co_await host->op_lock.lock();
  // The slot is emptied before stopped is set, both under op_lock, so no start can slip in
  // between. The empty slot ends a probe or watcher, and the stopped status ends a restart still
  // in its pause.
  co_await children::stop_child_in_slot(host->child);
  AgentStatus stopped = as::Stopped{};
  co_await set_agent_status(shell, *host, agent_id, std::move(stopped));
}

rt::Task<Result<void>> wait_for_agent_health(std::uint16_t port, const AgentHostSettings& settings,
                                             std::function<rt::Task<bool>()> keep_going) {
  const std::string url = fmt::format("http://127.0.0.1:{}/api/health", port);
  auto client = net::LoopbackClient::create(settings.probe_request_limit);
  if (!client) co_return fail("build probe client");
  const auto deadline = std::chrono::steady_clock::now() + settings.probe_limit;
  std::string last_error = fmt::format("/api/health unreachable on 127.0.0.1:{}", port);
  for (;;) {
    // Tested only between requests, so the wait can overrun: with the defaults, a request begun
    // just before 30 seconds may take 1.5 more, and the pause adds 0.4.
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("{}", last_error);
    if (keep_going && !co_await keep_going()) co_return fail("probe abandoned");
    auto reply = co_await rt::run_blocking([&] { return client->get(url, {}, false); });
    if (!reply) {
      last_error = fmt::format("connect failed: {}", reply.error().text());
    } else if (reply->status < 500) {
      // Any status below 500 proves that the server answers, even a 404 or 401; a 503 keeps the
      // polling going.
      co_return Result<void>{};
    } else {
      last_error =
          fmt::format("/api/health HTTP {}", auth::http_status_text(static_cast<std::uint16_t>(reply->status)));
    }
    co_await rt::sleep_for(settings.probe_pause);
  }
}

}  // namespace tovik::agent_host
