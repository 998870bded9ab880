// The page's four dictation commands. All asynchronous; the deadlines come from a managed VoiceTimings, else the
// defaults.
#pragma once

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::voice {

// No arguments -> the new session's id (32 lower-case hex digits), once its connection is open.
rt::Task<Result<nlohmann::ordered_json>> voice_realtime_start_command(command::CommandCall& call);
// sessionId, audioBase64 -> null once the chunk is in the session's queue (an empty chunk: at once).
rt::Task<Result<nlohmann::ordered_json>> voice_realtime_append_command(command::CommandCall& call);
// sessionId -> the RealtimeTranscriptionResult, or the session's error text.
rt::Task<Result<nlohmann::ordered_json>> voice_realtime_finish_command(command::CommandCall& call);
// sessionId -> null; waits for nothing.
rt::Task<Result<nlohmann::ordered_json>> voice_realtime_cancel_command(command::CommandCall& call);

}  // namespace tovik::voice
