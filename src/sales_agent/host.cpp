/*
 * Runs the sales agent as one child process on a fixed port and keeps its status current. A start
 * frees the port, checks the update gate, spawns the child into the shared slot and leaves a
 * health probe behind. The probe publishes Running and starts the death watcher, or publishes
 * Crashed and asks for a restart. The slot's lock orders these tasks against a stop, and the count
 * of stops cancels a restart that was scheduled before one.
 */
#include "sales_agent/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "children/child_registry.h"
#include "children/job_object.h"
#include "children/port_reclaim.h"
#include "children/stop_child.h"
#include "component/manifests.h"
#include "core/log.h"
#include "net/http_status.h"
#include "net/loopback_http.h"
#include "platform/unique_fd.h"
#include "sales_agent/bridge_config.h"
#include "sales_agent/data_root.h"
#include "sales_agent/gateway_state_push.h"
#include "sales_agent/launch.h"
#include "sales_agent/status.h"
#include "sales_agent/update_gate.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;
namespace ss = core::sales_agent_status;
using ChildPtr = std::shared_ptr<platform::Child>;
using StatePtr = std::shared_ptr<state::AppState>;

constexpr std::string_view kTarget = "vantor_tovik_lib::commands";
constexpr std::string_view kAgentId = "sales-agent";

// Whether the slot still holds the child a task was started for.
bool holds(const ChildPtr& slot, const std::weak_ptr<platform::Child>& mine) {
  // The reference is weak so that a waiting probe does not keep a stopped child's object alive.
  // Once the object is gone the answer is no.
  auto me = mine.lock();
  return me && slot.get() == me.get();
}

// Cuts fractions off: 1500 ms gives 1.
long long whole_seconds(rt::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Takes the fixed port back when an orphan of ours holds it. Answers the text the user sees when it cannot.
rt::Task<std::optional<std::string>> reclaim_fixed_port(std::uint16_t port, const SalesAgentSettings& settings) {
  namespace pr = children::port_reclaim;
  auto outcome = co_await children::reclaim_port(port, settings.orphan_release_limit, settings.port_poll_interval);
  // The holder may have gone between the bind test and this look. The start then goes on without
  // testing the port again.
  if (std::holds_alternative<pr::NoHolder>(outcome)) co_return std::nullopt;
  // A process that is not ours is left running; the user has to decide about it.
  if (auto* foreign = std::get_if<pr::Foreign>(&outcome)) {
    co_return fmt::format(
        "Port {} is already in use by {} (pid {}). Sales Agent needs this fixed port so the WhatsApp plugin can find "
        "it. Stop that process and click Restart.",
        port, foreign->holder.name, foreign->holder.pid);
  }
  // The types of the remaining outcomes differ, so the holder is taken from whichever has one. An
  // outcome without a holder gives an empty record, which keeps the visit valid for all
  // alternatives.
  const children::PortHolder holder = std::visit(
      [](const auto& o) -> children::PortHolder {
        if constexpr (requires { o.holder; }) {
          return o.holder;
        } else {
          return {};
        }
      },
      outcome);
  log::warn(kTarget, "sales-agent: reaping orphan child holding fixed port",
            {{"pid", holder.pid}, {"name", holder.name}, {"port", port}});
  if (auto* failed = std::get_if<pr::KillFailed>(&outcome)) {
    co_return fmt::format(
        "Port {0} is held by orphan {1} (pid {2}) but auto-kill failed: {3}. Run `kill -9 {2}` and click "
        "Restart.",
        port, holder.name, holder.pid, failed->error);
  }
  if (std::holds_alternative<pr::StillHeld>(outcome)) {
    co_return fmt::format("Killed orphan {} (pid {}) but port {} is still held. Click Restart to retry.", holder.name,
                          holder.pid, port);
  }
  // Neither a failed kill nor a port still held: the port counts as free again.
  co_return std::nullopt;
}

// The version of the code folder's package manifest, read as the agent packages read it; none when the manifest
// cannot be read or is refused.
std::optional<std::string> manifest_version(const fs::path& dir) {
  auto manifest = component::read_package_manifest(dir);
  if (!manifest) return std::nullopt;
  return std::move(manifest->version);
}

// Declared ahead because the tasks form a ring: the start spawns the probe, the probe spawns the
// watcher, and both can schedule a restart that runs the start again.
rt::Task<void> sales_agent_health_probe(shell::Shell& shell, StatePtr state, std::weak_ptr<platform::Child> child,
                                        SalesAgentSettings settings);
rt::Task<void> sales_agent_death_watcher(shell::Shell& shell, StatePtr state, SalesAgentSettings settings);

// Statuses handed to set_sales_agent_status are named locals, never temporaries in the co_await's argument list:
// GCC 12 destroys such a temporary twice.

// The start. restart_of: for an automatic restart, the number of stops it was scheduled after; a stop since
// then cancels it.
rt::Task<Result<core::SalesAgentStatus>> start(shell::Shell& shell, StatePtr state,
                                               std::optional<std::uint64_t> restart_of) {
  const SalesAgentSettings settings = sales_agent_settings(shell);
  const std::uint16_t port = settings.port;
  // Held to the end of the start. Without it two starts could both find the slot empty and spawn
  // two children for one port.
  auto op = co_await state->sales_agent_lock.lock();

  // Compared once the lock is held, since a stop may have come during the pause or the wait for
  // the lock. A restart scheduled at count 4 that now finds 5 gives up and answers the status as
  // it is.
  if (restart_of && *restart_of != state->sales_agent_stops.load()) {
    log::info(kTarget, "sales-agent auto-restart cancelled: the sales agent was stopped");
    co_return co_await state->sales_agent_status.get();
  }

  {
    auto slot = co_await state->sales_agent_child.write();
    if (*slot) {
      // Two layers: the outer one says whether the query worked, the inner one holds the exit
      // status once the child has ended. A working query with nothing inside means the child is
      // alive.
      auto exited = (*slot)->try_wait();
      if (exited && !*exited) {
        // Already running, so a second start changes nothing. The slot is still held here, so the
        // child cannot be taken out while its status is copied.
        auto status = co_await state->sales_agent_status.read();
        co_return core::SalesAgentStatus(*status);
      }
      if (exited) {
        log::warn(kTarget, "sales-agent child had exited; respawning", {{"status", (*exited)->text()}});
      } else {
        log::warn(kTarget, "try_wait on sales-agent child failed; respawning", {{"error", exited.error()}});
      }
      // Reached for an ended child and for one that cannot be queried; both give way to a new one.
      slot->reset();
    }
  }

  const bool bindable = co_await rt::run_blocking([port] { return probe_port_bindable(port); });
  if (!bindable) {
    if (auto refused = co_await reclaim_fixed_port(port, settings)) {
      // A refused port is a status, not an error: the caller gets Crashed as a normal answer. No
      // automatic restart is scheduled, because the message asks the user to act.
      core::SalesAgentStatus crashed = ss::Crashed{*refused};
      co_await set_sales_agent_status(shell, *state, crashed);
      co_return crashed;
    }
  }

  // Looked up once, so the database, the materials and the bridge record below come from the same
  // folder even if another root gains data meanwhile.
  const fs::path data_root = sales_agent_data_root();
  const fs::path data_dir = data_root / "data";
  const fs::path material_dir = data_root / "materials";
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // Starting has not been published yet, so a failure here leaves the shown status as it was.
  if (ec) co_return fail("create sales-agent data dir: {}", ec.message());
  fs::create_directories(material_dir, ec);
  if (ec) co_return fail("create sales-agent material dir: {}", ec.message());

  core::SalesAgentStatus starting = ss::Starting{};
  co_await set_sales_agent_status(shell, *state, starting);

  // The refusal replaces the Starting status published just before, so the page does not stay on
  // it.
  if (auto required = co_await check_force_update_gate(shell, state, std::string(kAgentId))) {
    core::SalesAgentStatus refused = *required;
    co_await set_sales_agent_status(shell, *state, refused);
    co_return co_await state->sales_agent_status.get();
  }

  const fs::path code_dir = sales_agent_code_dir(shell, *state);
  auto layout = co_await locate_sales_agent(code_dir, settings.interpreter_check_limit);
  // Answered as a Crashed status, unlike a failed spawn below, which publishes Crashed and also
  // returns an error.
  if (!layout) {
    const std::string message = fmt::format("locate sales-agent: {}", layout.error().text());
    log::warn(kTarget, message);
    core::SalesAgentStatus crashed = ss::Crashed{message};
    co_await set_sales_agent_status(shell, *state, crashed);
    co_return crashed;
  }

  log::info(kTarget, "spawning sales-agent backend",
            {{"python", layout->python.string()},
             {"sales_agent_dir", layout->dir.string()},
             {"frontend_dist", layout->frontend_dist ? layout->frontend_dist->string() : std::string("none")},
             {"port", port}});

  auto version = manifest_version(layout->dir);
  {
    // Written on each start, also when there is no version, so that a version from an earlier code
    // folder does not linger.
    auto slot = co_await state->sales_agent_version.write();
    *slot = std::move(version);
  }

  // The bridge record is read at each spawn and handed to the child, which is why a changed bridge
  // setting needs a new process to take effect.
  SalesAgentSpawn input{port, data_dir, material_dir, read_bridge_config(data_root)};
  auto spawned = co_await rt::run_blocking([&] { return spawn_sales_agent(*layout, input); });
  if (!spawned) {
    const std::string message = fmt::format("spawn sales-agent: {}", spawned.error().text());
    core::SalesAgentStatus crashed = ss::Crashed{message};
    co_await set_sales_agent_status(shell, *state, crashed);
    co_return fail("{}", message);
  }
  // Shared so that the slot can own the child while the probe keeps just a weak reference to
  // recognise it by.
  auto child = std::make_shared<platform::Child>(std::move(*spawned));
  co_await rt::run_blocking([&child] {
    children::assign_to_job_object(*child);
    children::record_child_pid(child->id());
  });
  {
    auto slot = co_await state->sales_agent_child.write();
    *slot = child;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  rt::spawn(ex, sales_agent_health_probe(shell, state, child, settings));
  // The child exists but has not answered yet. Running or Crashed follows from the probe.
  co_return starting;
}

rt::Task<void> sales_agent_health_probe(shell::Shell& shell, StatePtr state, std::weak_ptr<platform::Child> child,
                                        SalesAgentSettings settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Takes the read lock for the moment of the check alone, so a stop can empty the slot between
  // two probe requests.
  auto still_mine = [state, child]() -> rt::Task<bool> {
    auto slot = co_await state->sales_agent_child.read();
    co_return holds(*slot, child);
  };
  auto healthy = co_await wait_for_sales_agent_health(settings.port, settings, still_mine);

  // The child lock is held until the outcome is published, so a stop (which empties the slot first) always
  // publishes after it, and a restart asked for here sees the stop.
  auto slot = co_await state->sales_agent_child.write();
  if (!holds(*slot, child)) {
    log::debug(kTarget, "sales-agent health probe ended: its child was stopped or replaced");
    co_return;
  }
  if (healthy) {
    core::SalesAgentStatus running = ss::Running{settings.port};
    co_await set_sales_agent_status(shell, *state, running);
    // Released before the tasks are spawned, because the death watcher needs this same lock.
    slot.unlock();
    rt::spawn(ex, gateway_state_push_once(state, settings));
    rt::spawn(ex, sales_agent_death_watcher(shell, state, settings));
    co_return;
  }
  const std::string message = healthy.error().text();
  log::warn(kTarget, "sales-agent health probe failed", {{"error", message}});
  // The process may well be alive and merely not answering, so it has to be ended; otherwise it
  // would still hold the port at the next start.
  ChildPtr dead = std::move(*slot);
  slot->reset();
  co_await children::stop_child(std::move(dead));
  core::SalesAgentStatus crashed = ss::Crashed{message};
  co_await set_sales_agent_status(shell, *state, crashed);
  const std::uint64_t stops = state->sales_agent_stops.load();
  slot.unlock();
  schedule_sales_agent_restart(ex, shell, state, stops);
}

rt::Task<void> sales_agent_death_watcher(shell::Shell& shell, StatePtr state, SalesAgentSettings settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    co_await rt::sleep_for(settings.death_watch_period);
    // Taken for writing because an ended child is removed under the same hold, leaving no gap in
    // which another task could act on it.
    auto slot = co_await state->sales_agent_child.write();
    // An empty slot means the child was taken out on purpose or already dealt with, so there is no
    // crash to report.
    if (!*slot) co_return;
    auto exited = (*slot)->try_wait();
    if (!exited) {
      log::warn(kTarget, "sales-agent death watcher try_wait failed", {{"error", exited.error()}});
      co_return;
    }
    // Still alive. The lock goes with the end of the round, so it is not held during the next
    // sleep.
    if (!*exited) continue;
    const std::string message = sales_agent_exit_message(**exited);
    log::warn(kTarget, message);
    slot->reset();
    core::SalesAgentStatus crashed = ss::Crashed{message};
    co_await set_sales_agent_status(shell, *state, crashed);
    // Read before the slot is released: a stop that gets the slot afterwards makes the count
    // differ, and the pending restart cancels itself.
    const std::uint64_t stops = state->sales_agent_stops.load();
    slot.unlock();
    schedule_sales_agent_restart(ex, shell, state, stops);
    co_return;
  }
}

rt::Task<void> sales_agent_auto_restart(shell::Shell& shell, StatePtr state, std::uint64_t stops) {
  const SalesAgentSettings settings = sales_agent_settings(shell);
  const auto now = std::chrono::steady_clock::now();
  {
    auto restarts = co_await state->sales_agent_restarts.write();
    // A sliding window: restarts older than the window no longer count. With a limit of 3 and a
    // window of 60 s, restarts at 0, 10 and 20 s rule out a fourth at 50 s, but at 60 s the first
    // has dropped out and one more is allowed.
    std::erase_if(*restarts, [&](const auto& at) { return now - at >= settings.restart_window; });
    if (restarts->size() >= settings.restart_limit) {
      log::warn(kTarget, fmt::format("sales-agent: {} restarts in {}s \u2014 giving up", settings.restart_limit,
                                     whole_seconds(settings.restart_window)));
      // The status stays Crashed until someone starts the sales agent again.
      co_return;
    }
    // Noted before the pause and the attempt, so a restart that is later cancelled or fails counts
    // as well.
    restarts->push_back(now);
  }
  // The list's lock is already released, so a restart by the user can empty the history during the
  // pause.
  co_await rt::sleep_for(settings.restart_pause);
  auto started = co_await start(shell, std::move(state), stops);
  if (!started) log::warn(kTarget, "sales-agent auto-restart failed", {{"error", started.error().text()}});
}

}  // namespace

// Settings registered with the shell win over the built-in defaults. The result is a copy, so a
// running task keeps the values it began with.
SalesAgentSettings sales_agent_settings(shell::Shell& shell) {
  if (auto s = shell.managed().get<SalesAgentSettings>()) return *s;
  return {};
}

bool probe_port_bindable(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Having no socket to test with counts as not bindable, which sends the start on to look for a
  // holder.
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  // Listens too, as the child will. The descriptor closes on return, leaving the port free, so
  // another process could still take it before the child binds.
  return ::listen(fd.get(), 1) == 0;
}

std::string sales_agent_exit_message(const platform::ExitStatus& status) {
  return fmt::format("sales-agent exited (code={})", status.code_debug());
}

rt::Task<Result<core::SalesAgentStatus>> start_sales_agent(shell::Shell& shell,
                                                           std::shared_ptr<state::AppState> state) {
  // Held until the start returns, so an install or update cannot change the code folder between
  // locating and spawning.
  auto passage = co_await state->agent_gates.passage(std::string(kSalesAgentId));
  co_return co_await start(shell, std::move(state), std::nullopt);
}

rt::Task<Result<core::SalesAgentStatus>> start_sales_agent_gate_held(shell::Shell& shell,
                                                                     std::shared_ptr<state::AppState> state) {
  co_return co_await start(shell, std::move(state), std::nullopt);
}

rt::Task<Result<void>> wait_for_sales_agent_health(std::uint16_t port, SalesAgentSettings settings,
                                                   std::function<rt::Task<bool>()> keep_going) {
  const std::string url = fmt::format("http://127.0.0.1:{}/api/health", port);
  auto client = net::LoopbackClient::create(settings.probe_request_limit);
  if (!client) co_return fail("build probe client: {}", client.error().text());
  const auto deadline = std::chrono::steady_clock::now() + settings.probe_limit;
  // Reported just when the time runs out before a first request; after that, the latest failure's
  // text replaces it.
  std::string last_error = fmt::format("sales-agent /api/health not reachable on 127.0.0.1:{} within {}s", port,
                                       whole_seconds(settings.probe_limit));
  for (;;) {
    // Tested before each request, so the wait can overrun. With a limit of 30 s, a request limit
    // of 2 s and a pause of 1 s, a request begun at 29 s may end at 31 s, and the failure comes at
    // 32 s.
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("{}", last_error);
    // Asked each round so that the probe of a stopped or replaced child does not go on and take
    // the answer of its successor on the same port for its own.
    if (keep_going && !co_await keep_going()) co_return fail("probe abandoned");
    auto reply = co_await rt::run_blocking([&] { return client->get(url, {}, false); });
    if (!reply) {
      last_error = fmt::format("connect failed: {}", reply.error().text());
    } else if (reply->status < 500) {
      // Any status below 500 will do, a 404 included: it shows that the server is up and handling
      // requests.
      co_return Result<void>{};
    } else {
      last_error = fmt::format("/api/health returned HTTP {}", net::http_status_text(reply->status));
    }
    co_await rt::sleep_for(settings.probe_pause);
  }
}

void schedule_sales_agent_restart(const rt::Executor& ex, shell::Shell& shell, std::shared_ptr<state::AppState> state,
                                  std::uint64_t stops_seen) {
  // The task runs on its own and keeps shell as a reference, so the shell must outlive every
  // scheduled restart.
  rt::spawn(ex, sales_agent_auto_restart(shell, std::move(state), stops_seen));
}

}  // namespace tovik::sales_agent
