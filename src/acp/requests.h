// The chat requests sent to the ACP adapter (handshake, new session, prompt, session status, clarification answer):
// their parameters, the records their results are read into, and the attachment rules of a prompt.
//
// Results are read with the strict record readers: exact keys, unknown keys ignored, defaults only on absence,
// null only for optional fields, the array form of a record, integers without fraction or exponent. Any fault
// fails the whole answer with the outermost message "deserialize response".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/client.h"
#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::acp {

// The identity the client gives in the handshake, with the application's version (core::kAppVersion).
inline constexpr std::string_view kClientName = "vantor-tovik";

// An agent's identity: name and version, both required strings.
struct Implementation2 {
  std::string name;
  std::string version;
  friend bool operator==(const Implementation2&, const Implementation2&) = default;
};
constexpr auto json_record(json::Tag<Implementation2>) {
  using R = Implementation2;
  return json::record<R>("Implementation2", json::field<&R::name>("name"), json::field<&R::version>("version"));
}

// The handshake's result; agentInfo absent or null when the agent gave no identity.
struct InitializeResponse {
  std::optional<Implementation2> agent_info;
  // The protocol version the agent chose; absent when it named none.
  std::optional<std::uint64_t> protocol_version;
};
constexpr auto json_record(json::Tag<InitializeResponse>) {
  using R = InitializeResponse;
  return json::record<R>("InitializeResponse", json::field<&R::agent_info>("agentInfo"),
                         json::field<&R::protocol_version>("protocolVersion"));
}

struct NewSessionResponse {
  std::string session_id;
};
constexpr auto json_record(json::Tag<NewSessionResponse>) {
  using R = NewSessionResponse;
  return json::record<R>("NewSessionResponse", json::field<&R::session_id>("sessionId"));
}

// A prompt's result; stopReason absent or null when the adapter gives none.
struct PromptResponse {
  std::optional<std::string> stop_reason;
};
constexpr auto json_record(json::Tag<PromptResponse>) {
  using R = PromptResponse;
  return json::record<R>("PromptResponse", json::field<&R::stop_reason>("stopReason"));
}

// One question of a clarification's list.
struct PendingClarificationQuestion {
  std::string question;
  std::optional<std::vector<std::string>> choices;
  bool allow_free_text = false;
  bool allow_multiple = false;
};
constexpr auto json_record(json::Tag<PendingClarificationQuestion>) {
  using R = PendingClarificationQuestion;
  return json::record<R>("PendingClarificationQuestion", json::field<&R::question>("question"),
                         json::field<&R::choices>("choices"), json::defaulted<&R::allow_free_text>("allowFreeText"),
                         json::defaulted<&R::allow_multiple>("allowMultiple"));
}

// The question an agent waits on before it goes on. The top-level question and the list are independent.
struct PendingClarification {
  std::string clarification_id;
  std::string question;
  std::optional<std::vector<std::string>> choices;
  bool allow_free_text = false;
  bool allow_multiple = false;
  std::optional<std::vector<PendingClarificationQuestion>> questions;
};
constexpr auto json_record(json::Tag<PendingClarification>) {
  using R = PendingClarification;
  return json::record<R>("PendingClarification", json::field<&R::clarification_id>("clarificationId"),
                         json::field<&R::question>("question"), json::field<&R::choices>("choices"),
                         json::defaulted<&R::allow_free_text>("allowFreeText"),
                         json::defaulted<&R::allow_multiple>("allowMultiple"), json::field<&R::questions>("questions"));
}

// The state of one session as the adapter reports it; also the page's answer, every key always written.
struct SessionStatusResponse {
  bool found = false;
  bool is_running = false;
  std::uint64_t queued_count = 0;
  std::optional<std::string> current_prompt_text;
  std::optional<PendingClarification> pending_clarification;
};
constexpr auto json_record(json::Tag<SessionStatusResponse>) {
  using R = SessionStatusResponse;
  return json::record<R>("SessionStatusResponse", json::defaulted<&R::found>("found"),
                         json::defaulted<&R::is_running>("isRunning"), json::defaulted<&R::queued_count>("queuedCount"),
                         json::field<&R::current_prompt_text>("currentPromptText"),
                         json::field<&R::pending_clarification>("pendingClarification"));
}

struct ClarifyResponseResult {
  bool ok = false;
};
constexpr auto json_record(json::Tag<ClarifyResponseResult>) {
  using R = ClarifyResponseResult;
  return json::record<R>("ClarifyResponseResult", json::defaulted<&R::ok>("ok"));
}

// One element of the page's `attachments`: a staged file as the staging commands described it (other keys, such
// as `id`, `fileSize` or `preview`, are ignored). Nothing is trimmed or checked when read.
struct PromptAttachmentInput {
  std::string file_name;
  std::string mime_type;
  std::string staged_path;
};
constexpr auto json_record(json::Tag<PromptAttachmentInput>) {
  using R = PromptAttachmentInput;
  return json::record<R>("PromptAttachmentInput", json::field<&R::file_name>("fileName"),
                         json::field<&R::mime_type>("mimeType"), json::field<&R::staged_path>("stagedPath"));
}

// A non-image attachment as it is linked in the prompt.
struct PromptAttachment {
  std::string path;
  std::string name;
  std::optional<std::string> mime_type;
};

// The user's turn after its images became notes: the prompt text and the attachments still to be linked.
struct ComposedPrompt {
  std::string text;
  std::vector<PromptAttachment> attachments;
};

// Whether a MIME type names an image: trimmed of Unicode white space and lower-cased, it begins with "image/".
bool is_image_mime_type(std::string_view mime_type);

// The note that tells the agent where an attached image is staged and which tool looks at it. No line feed at its
// end; both values inserted verbatim.
std::string image_attachment_note(std::string_view file_name, std::string_view staged_path);

// Images become notes ahead of the text (each note followed by a blank line; a blank text is dropped), every other
// attachment is kept in input order.
ComposedPrompt compose_prompt(const std::string& text, const std::vector<PromptAttachmentInput>& attachments);

// The blocks of a prompt: the text when it is not blank, then one resource link per attachment with a file URI
// (core::file_uri_for_path; others are skipped with a warning); a single empty text block when nothing else is left.
nlohmann::ordered_json prompt_blocks(const std::string& text, const std::vector<PromptAttachment>& attachments);

// The "initialize" params: protocol 1, no file-system or terminal capability, the client's identity.
nlohmann::ordered_json initialize_params();

// The client operations. Each fails with the error of send_request, its outermost message naming the fault.
rt::Task<Result<InitializeResponse>> initialize(std::shared_ptr<AcpClient> client);
rt::Task<Result<std::string>> new_session(std::shared_ptr<AcpClient> client, std::string cwd);
// Waits for its answer without a time limit.
rt::Task<Result<PromptResponse>> send_prompt(std::shared_ptr<AcpClient> client, std::string session_id,
                                             std::string text, std::vector<PromptAttachment> attachments);
rt::Task<Result<SessionStatusResponse>> session_status(std::shared_ptr<AcpClient> client, std::string session_id);
rt::Task<Result<bool>> clarify_response(std::shared_ptr<AcpClient> client, std::string session_id,
                                        std::string clarification_id, std::string response);

}  // namespace tovik::acp
