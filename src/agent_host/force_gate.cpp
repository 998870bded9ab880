/*
 * Decides whether an installed agent may start by working through ever costlier checks: the
 * registry, the signed-in user, the cached answer and last a request to the backend. Each early
 * exit that lacks the facts for a decision allows the start. A decoded answer is reduced to a
 * minimum and a latest version, stored in the shared state, and judged by the same function that
 * judges a cached one.
 */
#include "agent_host/force_gate.h"

#include <optional>
#include <utility>

#include "auth/api_client.h"
#include "component/registry.h"
#include "core/log.h"
#include "state/environment.h"

namespace tovik::agent_host {
namespace {

using component::kForceGateLogTarget;

// Stamping and ageing both go through here, since time points from two different clocks could not
// be subtracted meaningfully.
std::chrono::steady_clock::time_point now_of(const ForceGateSettings& settings) {
  return settings.now ? settings.now() : std::chrono::steady_clock::now();
}

}  // namespace

ForceGateSettings force_gate_settings(shell::Shell& shell) {
  if (auto s = shell.managed().get<ForceGateSettings>()) return *s;
  return {};
}

rt::Task<component::ForceGateResult> check_force_update_gate(shell::Shell& shell,
                                                             std::shared_ptr<state::AppState> state,
                                                             std::string agent_id) {
  const ForceGateSettings settings = force_gate_settings(shell);
  const auto path = component::component_registry_path();
  if (!path) co_return component::Allow{};
  const component::Registry registry = component::load_component_registry(*path);
  const auto entry = registry.agents.find(agent_id);
  if (entry == registry.agents.end()) co_return component::Allow{};
  const std::string installed = entry->second.current_version;

  // Signed in comes before the cache: a signed-out start is allowed whatever was cached.
  std::string token;
  {
    auto user = co_await state->current_user.read();
    if (!user->has_value()) co_return component::Allow{};
    // The token is copied out so that the user lock ends with this block, well before the request
    // is awaited.
    token = (*user)->token;
  }
  if (token.empty()) co_return component::Allow{};

  {
    auto cache = co_await state->force_gate_cache.read();
    // Only the backend's answer is cached, not the decision: the installed version is read from
    // the registry on each call, so an update counts at once. The limit is exclusive: an answer
    // 599 s old is used, one exactly 600 s old is asked for again.
    if (const auto& answer = *cache; answer && now_of(settings) - answer->stored_at < kForceGateAnswerLifetime)
      co_return component::evaluate_force_gate(installed, answer->min_supported_version, answer->latest_version);
  }

  auth::ProxyFetchInit init;
  init.method = "POST";
  init.headers = {{"Content-Type", "application/json"}};
  init.body = component::query_update_body(settings.app_version, state::version_channel(), agent_id, installed,
                                           kForceGatePlatform);
  auto sent = co_await auth::tovik_api_request(std::move(init), std::string(component::kQueryUpdatePath), token);
  if (!sent) {
    log::debug(kForceGateLogTarget, "force-update gate queryUpdate failed; allowing (R4)",
               {{"error", sent.error().text()}});
    co_return component::Allow{};
  }
  // The status is not looked at: the envelope alone decides.
  auto read = component::read_query_update_answer(sent->text);
  if (!read) {
    log::warn(kForceGateLogTarget, "force-update gate response parse failed; allowing (R4)",
              {{"error", read.error().message()}});
    co_return component::Allow{};
  }

  // Both versions start out empty and stay so on a non-success answer, which is stored all the
  // same and spares the backend further requests until it expires.
  state::ForceGateAnswer answer;
  if (read->code != "1" || read->state != "success") {
    log::debug(kForceGateLogTarget, "force-update gate queryUpdate non-success; allowing (R4)",
               {{"code", read->code}, {"state", read->state}});
  } else if (read->info) {
    answer.min_supported_version = read->info->min_supported_version;
    // The minimum is kept whether or not an update is offered; the latest version only when
    // has_update is present and true.
    if (read->info->has_update.value_or(false)) answer.latest_version = read->info->version;
  }
  {
    auto cache = co_await state->force_gate_cache.write();
    // Stamped after the request and once the lock is held, so time spent waiting does not shorten
    // the answer's life.
    answer.stored_at = now_of(settings);
    *cache = answer;
  }
  co_return component::evaluate_force_gate(installed, answer.min_supported_version, std::move(answer.latest_version));
}

}  // namespace tovik::agent_host
