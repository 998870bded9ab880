#include "acp/requests.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace tovik::acp {
namespace {

using nlohmann::ordered_json;

bool percent_encoded_byte(unsigned char b) {
  if (b <= 0x1F || b >= 0x7F) return true;
  switch (b) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '/':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string percent_encode(std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(component.size());
  for (char c : component) {
    const auto b = static_cast<unsigned char>(c);
    if (percent_encoded_byte(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// The components of rest, split on any of separators; empty components and "." vanish.
std::vector<std::string_view> components(std::string_view rest, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of(separators, start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A server name as a URL host: ASCII, none of the characters a host may not hold, lower-cased as a URL parser does.
std::optional<std::string> url_host(std::string_view server) {
  if (server.empty()) return std::nullopt;
  std::string out;
  for (char c : server) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string append_components(std::string uri, std::string_view rest) {
  for (auto part : components(rest, "\\/")) {
    uri += '/';
    uri += percent_encode(part);
  }
  return uri;
}

// C:\rest (the root separator required).
std::optional<std::string> drive_uri(std::string_view path) {
  if (path.size() < 3 || !is_ascii_alpha(path[0]) || path[1] != ':' || !is_separator(path[2])) return std::nullopt;
  std::string uri = append_components(fmt::format("file:///{}:", path.substr(0, 1)), path.substr(3));
  if (!uri.ends_with(':')) return uri;
  return uri + "/";  // the drive's root alone
}

// server\share\rest (after the leading separators).
std::optional<std::string> share_uri(std::string_view path) {
  const std::size_t server_end = path.find_first_of("\\/");
  if (server_end == std::string_view::npos) return std::nullopt;
  auto host = url_host(path.substr(0, server_end));
  if (!host) return std::nullopt;
  std::string_view after = path.substr(server_end + 1);
  std::size_t share_end = after.find_first_of("\\/");
  std::string_view share = after.substr(0, share_end);
  if (share.empty()) return std::nullopt;
  std::string uri = fmt::format("file://{}/{}", *host, percent_encode(share));
  if (share_end == std::string_view::npos) return uri;
  return append_components(std::move(uri), after.substr(share_end + 1));
}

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

std::optional<std::string> file_uri_for_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path.front() == '/') {
    std::string uri = append_components("file://", path);
    if (uri == "file://") uri += "/";
    return uri;
  }
  if (path.starts_with("\\\\?\\")) {
    std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && starts_with_ascii_ci(rest, "unc") && is_separator(rest[3]))
      return share_uri(rest.substr(4));
    return drive_uri(rest);
  }
  if (path.starts_with("\\\\.\\") || path.starts_with("\\\\./")) return std::nullopt;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return share_uri(path.substr(2));
  return drive_uri(path);
}

ordered_json prompt_blocks(const std::string& text, const std::vector<PromptAttachment>& attachments) {
  ordered_json blocks = ordered_json::array();
  if (!core::trim_white_space(text).empty()) blocks.push_back(ordered_json{{"type", "text"}, {"text", text}});
  for (const auto& a : attachments) {
    auto uri = file_uri_for_path(a.path);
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
  ordered_json client_info{{"name", kClientName}, {"version", kClientVersion}};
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
