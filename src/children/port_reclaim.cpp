#include "children/port_reclaim.h"

#include "children/child_registry.h"
#include "platform/ports.h"
#include "platform/process_lookup.h"

namespace tovik::children {

rt::Task<bool> wait_port_free(std::uint16_t port, rt::Duration limit, rt::Duration poll_interval) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) co_return false;
    auto holder = co_await rt::run_blocking([port] { return platform::find_listening_pid(port); });
    if (!holder) co_return true;
    co_await rt::sleep_for(poll_interval);
  }
}

std::optional<std::uint64_t> recorded_start_time(std::uint32_t pid) {
  auto path = child_pids_path();
  if (!path) return std::nullopt;
  for (const auto& record : read_child_pids(*path)) {
    if (record.pid == pid) return record.start_time;
  }
  return std::nullopt;
}

rt::Task<PortReclaim> reclaim_port(std::uint16_t port, rt::Duration release_limit, rt::Duration poll_interval) {
  auto holder = co_await rt::run_blocking([port]() -> std::optional<PortHolder> {
    auto pid = platform::find_listening_pid(port);
    if (!pid) return std::nullopt;
    return PortHolder{*pid, platform::process_image_name(*pid).value_or("unknown")};
  });
  if (!holder) co_return port_reclaim::NoHolder{};

  // None: not ours to end; else the outcome of ending it (false: the id names another process by now).
  auto ended = co_await rt::run_blocking([&holder]() -> std::optional<Result<bool>> {
    if (!is_python_like_name(holder->name)) return std::nullopt;
    auto started = recorded_start_time(holder->pid);
    if (!started) return std::nullopt;
    return platform::end_process_started_at(holder->pid, *started);
  });
  if (!ended || (*ended && !**ended)) co_return port_reclaim::Foreign{*holder};
  if (!*ended) co_return port_reclaim::KillFailed{*holder, ended->error().text()};
  if (!co_await wait_port_free(port, release_limit, poll_interval)) co_return port_reclaim::StillHeld{*holder};
  co_return port_reclaim::Reclaimed{*holder};
}

}  // namespace tovik::children
