#include "acp/requests.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "core/version.h"

namespace tovik::acp {
namespace {

using nlohmann::ordered_json;

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Arguments are moved from named values: g++ 12 mishandles temporaries made inside a co_await expression.
template <json::Readable R>
rt::Task<Result<R>> request(std::shared_ptr<AcpClient> client, std::string_view method_name, ordered_json params) {
  std::string method(method_name);
  co_return co_await send_request<R>(std::move(client), std::move(method), std::move(params));
}

}  // namespace

bool is_image_mime_type(std::string_view mime_type) {
  // Only ASCII letters lower-case to the letters of "image": no other character's Unicode lower case begins with
  // one of them and then continues the word, so an ASCII comparison decides the same as a full lower-casing.
  return starts_with_ascii_ci(core::trim_white_space(mime_type), "image/");
}

std::string image_attachment_note(std::string_view file_name, std::string_view staged_path) {
  return fmt::format(
      "[The user attached an image ({0}). Use the Tovik Vision MCP tool `mcp_tovik_vision_understand_image` with "
      "image_source: {1} when the request depends on the image contents.]\nMEDIA: {1}",
      file_name, staged_path);
}

ComposedPrompt compose_prompt(const std::string& text, const std::vector<PromptAttachmentInput>& attachments) {
  ComposedPrompt out;
  std::string notes;
  for (const auto& a : attachments) {
    if (is_image_mime_type(a.mime_type)) {
      notes += image_attachment_note(a.file_name, a.staged_path);
      notes += "\n\n";
    } else {
      out.attachments.push_back(PromptAttachment{a.staged_path, a.file_name, a.mime_type});
    }
  }
  if (notes.empty()) {
    out.text = text;
  } else if (core::trim_white_space(text).empty()) {
    out.text = std::move(notes);
  } else {
    out.text = std::move(notes) + text;
  }
  return out;
}

ordered_json prompt_blocks(const std::string& text, const std::vector<PromptAttachment>& attachments) {
  ordered_json blocks = ordered_json::array();
  if (!core::trim_white_space(text).empty()) blocks.push_back(ordered_json{{"type", "text"}, {"text", text}});
  for (const auto& a : attachments) {
    auto uri = core::file_uri_for_path(a.path);
    if (!uri) {
      log::warn(kClientLogTarget, "skipping attachment with invalid file path", {{"path", a.path}});
      continue;
    }
    ordered_json block{{"type", "resource_link"}, {"uri", *uri}, {"name", a.name}};
    if (a.mime_type) {
      const auto mime = core::trim_white_space(*a.mime_type);
      if (!mime.empty()) block["mimeType"] = std::string(mime);
    }
    blocks.push_back(std::move(block));
  }
  if (blocks.empty()) blocks.push_back(ordered_json{{"type", "text"}, {"text", ""}});
  return blocks;
}

ordered_json initialize_params() {
  ordered_json fs{{"readTextFile", false}, {"writeTextFile", false}};
  ordered_json capabilities{{"fs", std::move(fs)}, {"terminal", false}};
  ordered_json client_info{{"name", kClientName}, {"version", core::kAppVersion}};
  return ordered_json{
      {"protocolVersion", 1}, {"clientCapabilities", std::move(capabilities)}, {"clientInfo", std::move(client_info)}};
}

rt::Task<Result<InitializeResponse>> initialize(std::shared_ptr<AcpClient> client) {
  return request<InitializeResponse>(std::move(client), "initialize", initialize_params());
}

rt::Task<Result<std::string>> new_session(std::shared_ptr<AcpClient> client, std::string cwd) {
  ordered_json params{{"cwd", std::move(cwd)}, {"mcpServers", ordered_json::array()}};
  auto out = co_await request<NewSessionResponse>(std::move(client), "session/new", std::move(params));
  NewSessionResponse answer = CO_TRY(std::move(out));
  co_return std::move(answer.session_id);
}

rt::Task<Result<PromptResponse>> send_prompt(std::shared_ptr<AcpClient> client, std::string session_id,
                                             std::string text, std::vector<PromptAttachment> attachments) {
  ordered_json params{{"sessionId", std::move(session_id)}, {"prompt", prompt_blocks(text, attachments)}};
  co_return co_await request<PromptResponse>(std::move(client), kPromptMethod, std::move(params));
}

rt::Task<Result<SessionStatusResponse>> session_status(std::shared_ptr<AcpClient> client, std::string session_id) {
  ordered_json params{{"sessionId", std::move(session_id)}};
  co_return co_await request<SessionStatusResponse>(std::move(client), "_session/status", std::move(params));
}

rt::Task<Result<bool>> clarify_response(std::shared_ptr<AcpClient> client, std::string session_id,
                                        std::string clarification_id, std::string response) {
  ordered_json params{{"sessionId", std::move(session_id)},
                      {"clarificationId", std::move(clarification_id)},
                      {"response", std::move(response)}};
  auto out = co_await request<ClarifyResponseResult>(std::move(client), "_session/clarify_response", std::move(params));
  const ClarifyResponseResult answer = CO_TRY(std::move(out));
  co_return answer.ok;
}

}  // namespace tovik::acp
