#include "acp/commands.h"

#include <fmt/format.h>

#include "acp/client_slot.h"
#include "acp/requests.h"
#include "acp/start.h"
#include "acp/turns.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/log.h"
#include "core/text.h"
#include "state/app_state.h"

namespace tovik::acp {
namespace {

using nlohmann::ordered_json;

// How long a prompt's answer waits for the event pump to emit the updates read before it while the pump emits
// nothing at all (one update of many megabytes can take it seconds in a slow build).
constexpr auto kUpdatesCatchUpLimit = std::chrono::seconds(30);

// An adapter request's failure as the page sees it: the request's name and the outermost message only.
Error request_failure(std::string_view request, const Error& error) {
  return Error(fmt::format("{}: {}", request, error.message()));
}

// The installed adapter's client for a command that talks to it: the managed state's error first, then the
// client slot's ("not started").
rt::Task<Result<std::shared_ptr<AcpClient>>> command_client(command::CommandCall& call,
                                                            const command::CommandArgs& args) {
  auto state = CO_TRY(args.state<state::AppState>(*call.shell, "state"));
  co_return co_await current_acp_client(*state);
}

}  // namespace

rt::Task<Result<ordered_json>> acp_status_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  const core::AcpStatus status = co_await state->acp_status.get();
  co_return json::to_json(status);
}

rt::Task<Result<ordered_json>> acp_stop_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  co_await stop_acp_adapter(*call.shell, *state);
  co_return ordered_json(nullptr);
}

rt::Task<Result<ordered_json>> acp_start_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  AcpStartOptions options;
  if (auto managed = call.shell->managed().get<AcpStartOptions>()) options = *managed;
  auto started = co_await start_acp_adapter(*call.shell, std::move(state), options);
  if (!started) log::warn("vantor_tovik_lib::commands", "agent start failed", {{"error", started.error()}});
  const core::AcpStatus status = CO_TRY(std::move(started));
  co_return json::to_json(status);
}

rt::Task<Result<ordered_json>> acp_new_session_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  auto found = co_await current_acp_client(*state);
  auto client = CO_TRY(std::move(found));
  std::string cwd = state->project_root.native();
  if (!core::valid_utf8(cwd)) co_return fail("project root not UTF-8");
  auto id = co_await new_session(std::move(client), std::move(cwd));
  if (!id) co_return std::unexpected(request_failure("session/new", id.error()));
  co_return ordered_json(std::move(*id));
}

rt::Task<Result<ordered_json>> acp_prompt_command(command::CommandCall& call) {
  const auto args = call.args();
  auto session_id = CO_TRY(args.get<std::string>("sessionId"));
  auto text = CO_TRY(args.get<std::string>("text"));
  auto attachments = CO_TRY(args.opt<std::vector<PromptAttachmentInput>>("attachments"));
  auto found = co_await command_client(call, args);
  auto client = CO_TRY(std::move(found));
  ComposedPrompt prompt = compose_prompt(text, attachments.value_or(std::vector<PromptAttachmentInput>{}));
  auto progress = client->event_progress();
  // Under way until its answer: a page that goes meanwhile has it cancelled (cancel_turns_under_way).
  auto under_way = TurnsUnderWay::hold(turns_under_way(*call.shell), client, session_id);
  auto response = co_await send_prompt(std::move(client), std::move(session_id), std::move(prompt.text),
                                       std::move(prompt.attachments));
  // The turn's last updates were written before its answer: the page gets them first.
  if (!co_await progress->caught_up(kUpdatesCatchUpLimit)) {
    log::warn("vantor_tovik_lib::commands",
              "prompt answered before the updates read ahead of it were passed on: the event pump is idle");
  }
  if (!response) co_return std::unexpected(request_failure("session/prompt", response.error()));
  co_return ordered_json{{"stopReason", response->stop_reason.value_or(std::string("end_turn"))}};
}

rt::Task<Result<ordered_json>> acp_cancel_command(command::CommandCall& call) {
  const auto args = call.args();
  auto session_id = CO_TRY(args.get<std::string>("sessionId"));
  auto found = co_await command_client(call, args);
  auto client = CO_TRY(std::move(found));
  // Arguments named first: g++ 12 mishandles temporaries made inside a co_await expression.
  std::string method = "session/cancel";
  ordered_json params{{"sessionId", std::move(session_id)}};
  auto sent = co_await send_notification(std::move(client), std::move(method), std::move(params));
  if (!sent) co_return std::unexpected(request_failure("session/cancel", sent.error()));
  co_return ordered_json(nullptr);
}

rt::Task<Result<ordered_json>> acp_session_status_command(command::CommandCall& call) {
  const auto args = call.args();
  auto session_id = CO_TRY(args.get<std::string>("sessionId"));
  auto found = co_await command_client(call, args);
  auto client = CO_TRY(std::move(found));
  auto status = co_await session_status(std::move(client), std::move(session_id));
  if (!status) co_return std::unexpected(request_failure("session/status", status.error()));
  co_return json::to_json(*status);
}

rt::Task<Result<ordered_json>> acp_clarify_response_command(command::CommandCall& call) {
  const auto args = call.args();
  auto session_id = CO_TRY(args.get<std::string>("sessionId"));
  auto clarification_id = CO_TRY(args.get<std::string>("clarificationId"));
  auto response = CO_TRY(args.get<std::string>("response"));
  auto found = co_await command_client(call, args);
  auto client = CO_TRY(std::move(found));
  auto ok = co_await clarify_response(std::move(client), std::move(session_id), std::move(clarification_id),
                                      std::move(response));
  if (!ok) co_return std::unexpected(request_failure("session/clarify_response", ok.error()));
  co_return ordered_json(*ok);
}

}  // namespace tovik::acp
