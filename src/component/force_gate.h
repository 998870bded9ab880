// The force-update gate's rules that need no backend: the decision from an installed and a minimum version, the
// queryUpdate request body and the reader of its answer. The gate itself (cache, sign-in, request) is
// agent_host/force_gate.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_record.h"
#include "core/records.h"
#include "core/result.h"

namespace tovik::component {

inline constexpr std::string_view kForceGateLogTarget = "vantor_tovik_lib::component::force_gate";
inline constexpr std::string_view kQueryUpdatePath = "/version/vantor/api/component/queryUpdate";

// The agent may start.
struct Allow {
  friend bool operator==(const Allow&, const Allow&) = default;
};
// The installed version is below the backend's minimum: the sales agent's "update_required" status itself.
using UpdateRequired = core::sales_agent_status::UpdateRequired;
using ForceGateResult = std::variant<Allow, UpdateRequired>;

// Allow when min_supported is absent or empty, or installed is not below it; UpdateRequired (latest carried over)
// when it is below. A text that is no version: WARN "force-update gate parse failed; allowing (R4)" (`error`), Allow.
ForceGateResult evaluate_force_gate(std::string_view installed, const std::optional<std::string>& min_supported,
                                    std::optional<std::string> latest);

// The info of a queryUpdate answer.
struct AgentVersionVo {
  std::string version;
  std::optional<std::string> min_supported_version;
  std::optional<bool> has_update;  // absent or null: false
};
constexpr auto json_record(json::Tag<AgentVersionVo>) {
  using R = AgentVersionVo;
  return json::object_record<R>("AgentVersionVo", json::field<&R::version>("version"),
                                json::field<&R::min_supported_version>("minSupportedVersion"),
                                json::field<&R::has_update>("hasUpdate"));
}
using QueryUpdateAnswer = core::TovikBackendResponse<AgentVersionVo>;

// The whole body as one answer envelope (white space around it allowed, nothing else). Errors are the JSON reader's
// messages with line and column.
Result<QueryUpdateAnswer> read_query_update_answer(std::string_view body);

// The request body: compact, members in byte order of their keys ("appVersion", "channel", "componentId" as
// "agent/{id}", "currentVersion", "platform").
std::string query_update_body(std::string_view app_version, std::string_view channel, std::string_view agent_id,
                              std::string_view current_version, std::string_view platform);

}  // namespace tovik::component
