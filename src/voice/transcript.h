// The transcript of one voice session, built from the recognizer's events, and the live-transcript event.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace tovik::voice {

// The answer of a finish: keys transcript, provider, durationMs, always all three.
struct RealtimeTranscriptionResult {
  std::string transcript;
  std::optional<std::string> provider;
  std::optional<std::uint64_t> duration_ms;
};
nlohmann::ordered_json to_json(const RealtimeTranscriptionResult& result);

// Owned by the session's task alone.
struct RealtimeTranscriptState {
  std::vector<std::string> completed;  // trimmed, non-empty, in arrival order
  std::set<std::string> seen_item_ids;
  std::string partial;  // trimmed live text of the sentence being spoken
};

struct Continue {};
struct Failed {
  std::string error;
};
struct Completed {
  RealtimeTranscriptionResult result;
};
using EventOutcome = std::variant<Continue, Failed, Completed>;

// The sentences and the live text, with nothing between them.
std::string join_transcript(const std::vector<std::string>& completed, std::string_view partial);
// "realtime ASR failed: " and the trimmed "/error/message" (else the top-level "message"), or "realtime ASR failed".
std::string realtime_error_message(const nlohmann::json& event);
// Emits "voice:realtime-transcript" to every window; nothing waits for the page.
void emit_realtime_transcript(shell::Shell& shell, const std::string& session_id, const std::string& transcript,
                              bool sentence_final, bool session_final);
// One parsed recognizer event.
EventOutcome handle_realtime_event(const nlohmann::json& event, RealtimeTranscriptState& state, shell::Shell& shell,
                                   const std::string& session_id, std::uint64_t bytes_sent);

}  // namespace tovik::voice
