/*
 * Turns the recognizer's events into a growing transcript and tells the page of each change.
 * handle_realtime_event() updates the caller's state, emits the joined text and returns whether
 * the session goes on, has failed or is complete. Finished sentences accumulate in order while the
 * live text is replaced by each update.
 */
#include "voice/transcript.h"

#include "context/event_names.h"
#include "core/text.h"

namespace tovik::voice {
namespace {

constexpr std::string_view kProvider = "tovik-gateway/qwen3-asr-flash-realtime";
// 16,000 samples a second of 2 bytes each.
constexpr std::uint64_t kBytesPerSecond = 32000;

// A member read as text: the empty text when it is missing or not a string.
std::string text_member(const nlohmann::json& event, std::string_view key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

}  // namespace

nlohmann::ordered_json to_json(const RealtimeTranscriptionResult& result) {
  nlohmann::ordered_json out;
  out["transcript"] = result.transcript;
  // An absent provider or duration is written as null, so the key is there either way.
  out["provider"] = result.provider ? nlohmann::ordered_json(*result.provider) : nlohmann::ordered_json(nullptr);
  out["durationMs"] =
      result.duration_ms ? nlohmann::ordered_json(*result.duration_ms) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string join_transcript(const std::vector<std::string>& completed, std::string_view partial) {
  std::string out;
  for (const auto& sentence : completed) out += sentence;
  out += core::trim_white_space(partial);
  return out;
}

std::string realtime_error_message(const nlohmann::json& event) {
  const nlohmann::json* found = nullptr;
  const auto pointer = nlohmann::json::json_pointer("/error/message");
  // The nested message wins. If it is there but is not text, the top-level one is not tried and
  // the plain failure text is returned.
  if (event.contains(pointer)) {
    found = &event.at(pointer);
  } else if (event.is_object()) {
    if (auto it = event.find("message"); it != event.end()) found = &*it;
  }
  if (found && found->is_string()) {
    const std::string message = trimmed(found->get_ref<const std::string&>());
    if (!message.empty()) return "realtime ASR failed: " + message;
  }
  return "realtime ASR failed";
}

void emit_realtime_transcript(shell::Shell& shell, const std::string& session_id, const std::string& transcript,
                              bool sentence_final, bool session_final) {
  nlohmann::ordered_json payload;
  payload["sessionId"] = session_id;
  payload["transcript"] = transcript;
  payload["sentenceFinal"] = sentence_final;
  payload["sessionFinal"] = session_final;
  shell.emit(context::kVoiceTranscriptEvent, std::move(payload));
}

EventOutcome handle_realtime_event(const nlohmann::json& event, RealtimeTranscriptState& state, shell::Shell& shell,
                                   const std::string& session_id, std::uint64_t bytes_sent) {
  // Events that are not objects, are empty or lack a text type are ignored, not treated as
  // failures.
  if (!event.is_object() || event.empty()) return Continue{};
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return Continue{};
  const std::string& type = type_it->get_ref<const std::string&>();

  if (type == "conversation.item.input_audio_transcription.text") {
    // Each update replaces the live text: "hel" with the stash "lo " gives "hello".
    state.partial = trimmed(text_member(event, "text") + text_member(event, "stash"));
    emit_realtime_transcript(shell, session_id, join_transcript(state.completed, state.partial), false, false);
    return Continue{};
  }
  if (type == "conversation.item.input_audio_transcription.completed") {
    const std::string sentence = trimmed(text_member(event, "transcript"));
    const std::string item_id = text_member(event, "item_id");
    // A repeated item id adds its sentence once; a sentence without an id is always added. An
    // empty sentence does not mark its id as seen, so a later one with text still counts.
    if (!sentence.empty() && (item_id.empty() || state.seen_item_ids.insert(item_id).second)) {
      state.completed.push_back(sentence);
    }
    // Cleared even when the sentence was empty or a repeat, so that old live text does not trail
    // the finished sentences.
    state.partial.clear();
    emit_realtime_transcript(shell, session_id, join_transcript(state.completed, state.partial), true, false);
    return Continue{};
  }
  if (type == "conversation.item.input_audio_transcription.failed" || type == "error") {
    return Failed{realtime_error_message(event)};
  }
  if (type == "session.finished") {
    RealtimeTranscriptionResult result;
    // Live text that never got its completed event still goes into the final transcript.
    result.transcript = join_transcript(state.completed, state.partial);
    result.provider = std::string(kProvider);
    // Whole milliseconds, rounded down: 80,000 bytes give 80,000 * 1000 / 32,000 = 2500. The full
    // audio budget of 5,760,000 bytes gives 180,000.
    result.duration_ms = bytes_sent * 1000 / kBytesPerSecond;
    // Emitted before the caller closes the connection and answers the finish, so the final event
    // precedes that answer.
    emit_realtime_transcript(shell, session_id, result.transcript, true, true);
    return Completed{std::move(result)};
  }
  return Continue{};
}

}  // namespace tovik::voice
