/*
 * Decides from two version texts whether the agent may start, and writes the queryUpdate request
 * and reads its answer as JSON. The comparison itself is left to version_below_min_supported, and
 * a text it cannot parse counts as allowed.
 */
#include "component/force_gate.h"

#include <utility>

#include "component/preflight.h"
#include "core/log.h"

namespace tovik::component {

ForceGateResult evaluate_force_gate(std::string_view installed, const std::optional<std::string>& min_supported,
                                    std::optional<std::string> latest) {
  if (!min_supported || min_supported->empty()) return Allow{};
  auto below = version_below_min_supported(*min_supported, installed);
  if (!below) {
    log::warn(kForceGateLogTarget, "force-update gate parse failed; allowing (R4)",
              {{"error", below.error().message()}});
    return Allow{};
  }
  if (!*below) return Allow{};
  return UpdateRequired{std::string(installed), *min_supported, std::move(latest)};
}

Result<QueryUpdateAnswer> read_query_update_answer(std::string_view body) {
  return json::read_json<QueryUpdateAnswer>(body);
}

std::string query_update_body(std::string_view app_version, std::string_view channel, std::string_view agent_id,
                              std::string_view current_version, std::string_view platform) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the body; a new key has to go in at its place in byte order.
  body["appVersion"] = app_version;
  body["channel"] = channel;
  body["componentId"] = fmt::format("agent/{}", agent_id);
  body["currentVersion"] = current_version;
  body["platform"] = platform;
  return json::dump_compact(body);
}

}  // namespace tovik::component
