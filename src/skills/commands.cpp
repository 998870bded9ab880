/*
 * Hands blocking skill work to the pool and turns its result into JSON for the page. Each command
 * decodes its payload first, so a bad one ends the call before the pool is used, then passes
 * on_blocking_pool a lambda over pointers to its own locals. The helper awaits the run and gives
 * back the JSON record, the work's own error, or a join error when something was thrown.
 */
#include "skills/commands.h"

#include <exception>
#include <optional>
#include <string_view>

#include "skills/installer.h"
#include "skills/skill_env.h"

namespace tovik::skills {
namespace {

// Runs `work` on the blocking pool and answers its record; a task that does not complete answers
// "{what} task join error: {}".
template <typename F>
rt::Task<Result<nlohmann::ordered_json>> on_blocking_pool(std::string_view what, F work) {
  std::optional<Result<nlohmann::ordered_json>> answer;
  std::exception_ptr failure;
  try {
    // Plain pointers into the frame: g++ 12 mishandles lambda captures with destructors inside a co_await.
    const F* w = &work;
    answer.emplace(co_await rt::run_blocking([w]() -> Result<nlohmann::ordered_json> {
      auto done = (*w)();
      if (!done) return std::unexpected(std::move(done.error()));
      return json::to_json(*done);
    }));
  } catch (...) {
    failure = std::current_exception();
  }
  // Only a thrown exception gets the join error text; an error the work returns sits in the answer
  // and keeps its own.
  if (failure) co_return fail("{} task join error: {}", what, rt::describe_exception(failure));
  co_return std::move(*answer);
}

}  // namespace

rt::Task<Result<nlohmann::ordered_json>> sync_connector_skill_env_command(command::CommandCall& call) {
  auto input = CO_TRY(call.args().get<ConnectorSkillEnvSyncInput>("payload"));
  // The pointer stays good because input lives in this coroutine's frame, which waits at the
  // co_await until the work is done.
  const ConnectorSkillEnvSyncInput* in = &input;
  auto answer = co_await on_blocking_pool("sync connector skill env", [in] { return sync_skill_env(*in); });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> clear_connector_skill_env_command(command::CommandCall& call) {
  auto input = CO_TRY(call.args().get<ConnectorSkillEnvClearInput>("payload"));
  const ConnectorSkillEnvClearInput* in = &input;
  auto answer = co_await on_blocking_pool("clear connector skill env", [in] { return clear_skill_env(*in); });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> install_connector_skill_command(command::CommandCall& call) {
  auto input = CO_TRY(call.args().get<ConnectorSkillInstallInput>("payload"));
  SkillInstallerSettings settings;
  // Copied into this frame, so the pool thread reads the copy and not the managed state.
  if (auto managed = call.shell->managed().get<SkillInstallerSettings>()) settings = *managed;
  const ConnectorSkillInstallInput* in = &input;
  const SkillInstallerSettings* s = &settings;
  auto answer = co_await on_blocking_pool("install connector skill", [in, s] { return install_skill(*in, *s); });
  co_return answer;
}

}  // namespace tovik::skills
