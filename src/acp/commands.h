// The page's commands of the agent chat client.
#pragma once

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::acp {

// No arguments -> the current AcpStatus. Never fails (beyond a missing application state).
rt::Task<Result<nlohmann::ordered_json>> acp_status_command(command::CommandCall& call);
// No arguments -> null. Withdraws the client, sets the status idle and emits it.
rt::Task<Result<nlohmann::ordered_json>> acp_stop_command(command::CommandCall& call);
// No arguments -> the AcpStatus record start_acp_adapter answers (time limits from a managed AcpStartOptions).
rt::Task<Result<nlohmann::ordered_json>> acp_start_command(command::CommandCall& call);
// No arguments -> the new session's id as a string. Fails with "project root not UTF-8" before anything is sent
// when the project root is not valid UTF-8.
rt::Task<Result<nlohmann::ordered_json>> acp_new_session_command(command::CommandCall& call);
// sessionId, text, attachments (absent or null: none) -> {"stopReason": ...}, "end_turn" when the adapter gives
// none. Waits for the turn's end without a time limit.
rt::Task<Result<nlohmann::ordered_json>> acp_prompt_command(command::CommandCall& call);
// sessionId -> null once the "session/cancel" notification is written; waits for nothing.
rt::Task<Result<nlohmann::ordered_json>> acp_cancel_command(command::CommandCall& call);
// sessionId -> the SessionStatusResponse record, every key written.
rt::Task<Result<nlohmann::ordered_json>> acp_session_status_command(command::CommandCall& call);
// sessionId, clarificationId, response -> the adapter's ok as a boolean.
rt::Task<Result<nlohmann::ordered_json>> acp_clarify_response_command(command::CommandCall& call);

}  // namespace tovik::acp
