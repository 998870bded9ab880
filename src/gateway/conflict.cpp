#include "gateway/conflict.h"

#include <string_view>

#include <fmt/format.h>

#include "children/port_reclaim.h"
#include "core/log.h"
#include "net/loopback_http.h"
#include "platform/ports.h"
#include "platform/process_lookup.h"

namespace tovik::gateway {
namespace {

constexpr std::string_view kConflictTarget = "vantor_tovik_lib::gateway::conflict";

}  // namespace

std::optional<std::uint32_t> find_listening_pid(std::uint16_t port) { return platform::find_listening_pid(port); }

std::optional<std::string> process_image_name(std::uint32_t pid) { return platform::process_image_name(pid); }

Result<void> taskkill_pid(std::uint32_t pid) {
  auto ended = platform::end_process(pid);
  if (!ended) return fail("invoke taskkill: {}", ended.error().text());
  return {};
}

rt::Task<bool> wait_port_free(std::uint16_t port, rt::Duration limit, ConflictTimings timings) {
  return children::wait_port_free(port, limit, timings.poll_interval);
}

bool is_sibling_agent(std::uint16_t port, rt::Duration limit) {
  auto client = net::LoopbackClient::create(limit);
  if (!client) return false;
  auto reply = client->get(fmt::format("http://127.0.0.1:{}/health", port));
  return reply && reply->body.find("vantor-agent") != std::string::npos;
}

rt::Task<std::optional<PortConflict>> probe_port_conflict(std::uint16_t port, ConflictTimings timings) {
  auto holder = co_await rt::run_blocking([port] { return platform::find_listening_pid(port); });
  if (!holder) co_return std::nullopt;
  const std::uint32_t pid = *holder;
  const auto limit = timings.sibling_probe_limit;
  bool sibling = co_await rt::run_blocking([port, limit] { return is_sibling_agent(port, limit); });
  if (sibling) {
    log::info(kConflictTarget, "port held by sibling vantor-agent; --replace will take over",
              {{"pid", pid}, {"port", port}});
    co_return std::nullopt;
  }
  auto name = co_await rt::run_blocking([pid] { return platform::process_image_name(pid).value_or("unknown"); });
  log::warn(kConflictTarget, "foreign process holds gateway port", {{"pid", pid}, {"name", name}, {"port", port}});
  co_return PortConflict{pid, name, port};
}

}  // namespace tovik::gateway
