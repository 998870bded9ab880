/*
 * Handles the page's calls for a dictation session. Start connects to the gateway, registers the
 * sending end of a new queue under a fresh id and gives the socket and the receiving end to the
 * session. From then on the other commands reach the session only through that id and queue, and
 * finish also waits for a reply.
 */
#include "voice/commands.h"

#include "core/base64.h"
#include "core/log.h"
#include "core/uuid.h"
#include "state/app_state.h"
#include "voice/realtime_asr.h"
#include "voice/session.h"
#include "voice/sessions.h"

namespace tovik::voice {
namespace {

using nlohmann::ordered_json;

// Counts decoded bytes, not base64 characters: a chunk of exactly 65536 bytes passes, and its text
// is 87384 characters long.
constexpr std::size_t kChunkLimit = 65536;

VoiceTimings timings_of(shell::Shell& shell) {
  if (auto managed = shell.managed().get<VoiceTimings>()) return *managed;
  return {};
}

}  // namespace

rt::Task<Result<ordered_json>> voice_realtime_start_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  std::optional<state::CurrentUser> user = co_await state->current_user.get();
  if (!user) co_return fail("Voice transcription requires a signed-in Tovik account");
  auto credentials = CO_TRY(realtime_gateway_credentials(*user));
  // The account record is needed only for the credentials, so this copy is dropped before the wait
  // for the network.
  user.reset();
  const VoiceTimings timings = timings_of(*call.shell);
  auto connected = co_await connect_realtime_asr(credentials, timings);
  // Emptied before the result is looked at, so the copy of the key also goes when connecting
  // failed.
  credentials = {};
  auto socket = CO_TRY(std::move(connected));
  auto session_id = CO_TRY(core::new_uuid_v4_simple());
  auto [sender, receiver] = new_session_queue();
  // Registered before the id is returned, so the page's first append can already find the session.
  co_await insert_realtime_session(session_id, std::move(sender));
  start_realtime_session(std::move(socket), *call.shell, session_id, std::move(receiver), timings);
  log::info(kLogTarget, "realtime voice transcription started",
            {{"session_id", session_id}, {"model", std::string(kRealtimeAsrModel)}});
  co_return ordered_json(std::move(session_id));
}

rt::Task<Result<ordered_json>> voice_realtime_append_command(command::CommandCall& call) {
  const auto args = call.args();
  auto session_id = CO_TRY(args.get<std::string>("sessionId"));
  auto audio_base64 = CO_TRY(args.get<std::string>("audioBase64"));
  auto decoded = core::base64_decode(audio_base64);
  if (!decoded) co_return fail("decode realtime PCM chunk: {}", decoded.error().text());
  // Answered before the session is looked up, so an empty chunk gets null even with an unknown id.
  if (decoded->empty()) co_return ordered_json(nullptr);
  if (decoded->size() > kChunkLimit)
    co_return fail("realtime PCM chunk is too large: {} bytes (max {})", decoded->size(), kChunkLimit);
  auto found = co_await find_realtime_session(session_id);
  auto sender = CO_TRY(std::move(found));
  RealtimeSessionCommand item{AppendAudio{std::move(*decoded)}};
  const bool queued = co_await sender.send(item);
  if (!queued) co_return fail("realtime voice session has already ended");
  co_return ordered_json(nullptr);
}

rt::Task<Result<ordered_json>> voice_realtime_finish_command(command::CommandCall& call) {
  auto session_id = CO_TRY(call.args().get<std::string>("sessionId"));
  auto found = co_await find_realtime_session(session_id);
  auto sender = CO_TRY(std::move(found));
  // The reply's sending end travels inside the command. If the session drops it without answering,
  // recv yields nothing and the command fails instead of waiting on.
  auto [reply_tx, reply_rx] = rt::oneshot::channel<FinishReply>();
  RealtimeSessionCommand item{FinishSession{std::move(reply_tx)}};
  const bool queued = co_await sender.send(item);
  if (!queued) co_return fail("realtime voice session has already ended");
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return fail("realtime voice session ended before returning a result");
  if (auto* error = std::get_if<std::string>(&*reply)) co_return fail(std::move(*error));
  co_return to_json(std::get<RealtimeTranscriptionResult>(*reply));
}

rt::Task<Result<ordered_json>> voice_realtime_cancel_command(command::CommandCall& call) {
  auto session_id = CO_TRY(call.args().get<std::string>("sessionId"));
  // The entry is removed before the cancel is queued, so the id can no longer be used for append
  // or finish. An unknown id also answers null, which lets the page cancel twice. The result of
  // the send is ignored, since a session that has ended needs no cancel.
  if (auto sender = co_await remove_realtime_session(session_id)) {
    RealtimeSessionCommand item{CancelSession{}};
    co_await sender->send(item);
  }
  co_return ordered_json(nullptr);
}

}  // namespace tovik::voice
