// The task of one live voice session: it owns the connection and the receiving end of the session's command
// queue, announces the audio format, relays the page's chunks within the audio budget, hands the recognizer's
// events to the transcript, finishes or cancels on the page's word, watches the session and finish deadlines,
// and at its end answers a waiting finish, removes the session from the registry and, when it failed, tells the
// page with "voice:realtime-error".
#pragma once

#include <cstdint>
#include <string>

#include "shell/shell.h"
#include "voice/realtime_asr.h"
#include "voice/sessions.h"

namespace tovik::voice {

// 180 s of 16 kHz 16-bit mono audio.
inline constexpr std::uint64_t kAudioBudget = 5'760'000;

// Starts the session's task detached on the connection's strand.
void start_realtime_session(RealtimeAsrSocket socket, shell::Shell& shell, std::string session_id,
                            SessionReceiver commands, VoiceTimings timings);

}  // namespace tovik::voice
