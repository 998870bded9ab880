// The link to the AI gateway's realtime speech recognizer: which gateway credentials a voice session uses, the
// endpoint URL and Authorization text made from them, the opening of the WebSocket connection and the sending of
// one JSON event as one text frame.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "state/user_records.h"
#include "voice/websocket_client.h"

namespace tovik::voice {

inline constexpr std::string_view kRealtimeAsrModel = "qwen3-asr-flash-realtime";
inline constexpr std::string_view kLogTarget = "vantor_tovik_lib::audio_realtime_transcription";

// The deadlines of a voice session, shortened by tests (the shell's managed state may hold one).
struct VoiceTimings {
  Clock::duration connect = std::chrono::seconds(10);   // the whole opening of the connection
  Clock::duration session = std::chrono::seconds(195);  // from the announcement of the audio format
  Clock::duration finish = std::chrono::seconds(10);    // from the first finish
  Clock::duration close = std::chrono::seconds(2);      // the Close frame and the peer's answer
};

// The open connection of one voice session: one owner at a time (the start command, then the session's task).
using RealtimeAsrSocket = std::shared_ptr<WsConnection>;

struct GatewayCredentials {
  std::string api_key;
  std::string base_url;
};

// The first entry of the user's gateway model list whose api key and base URL are both non-blank, as stored.
Result<GatewayCredentials> realtime_gateway_credentials(const state::CurrentUser& user);

// The endpoint: ws or wss on the base URL's host, port and user information, path "/api-ws/v1/realtime", query
// "model=qwen3-asr-flash-realtime". ws is accepted only for a loopback host (127.0.0.0/8, [::1]): the gateway
// key must not cross a network in clear text.
Result<std::string> realtime_asr_url(std::string_view base_url);

// "Bearer " and the trimmed key, unless the key already begins with "bearer " in any letter case.
std::string realtime_auth_header(std::string_view api_key);

// Opens the connection within timings.connect. Failure texts begin "invalid realtime ASR gateway URL",
// "invalid realtime ASR authorization: " or "voice network unavailable: ".
rt::Task<Result<RealtimeAsrSocket>> connect_realtime_asr(const GatewayCredentials& credentials,
                                                         VoiceTimings timings = {});

// Sends event as compact JSON, keys in ascending order, in one text frame; at the deadline (when given) the
// connection is cut. Fails with "voice network unavailable: send realtime ASR event: " and the client's
// description; a send cut by the deadline answers deadline_text.
rt::Task<Result<void>> send_realtime_event(WsConnection& socket, const nlohmann::json& event,
                                           std::optional<Clock::time_point> deadline = std::nullopt,
                                           std::string_view deadline_text = {});

}  // namespace tovik::voice
