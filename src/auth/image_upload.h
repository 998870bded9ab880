// The page's `tovik_api_upload_image`: sends a staged file to the backend's chat-share upload route as a
// multipart form with one part "file", and answers the stored file path the backend assigns.
//
// It uses the shared backend client and the backend's default headers, but not the backend request function:
// the reply is read by a rule of its own ("code" the string "1", the answer at "info"/"filePath"), with no
// expired-token handling, no event and no log. The file is streamed from disk while it is sent, never held in
// memory whole; any file is accepted, images and a few video types get their own content type.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/api_client.h"
#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::auth {

// The route of the upload, after the backend base URL.
inline constexpr std::string_view kUploadImageRoute = "/api/chat-share/upload-image";

// The part's content type by the extension of file_name (after its last "."; none when there is no "." or the
// only one is the first character), compared in ASCII lower case; "application/octet-stream" for anything else.
std::string_view upload_mime_for_extension(std::string_view file_name);

// The part's file name: the last component of path when it is valid UTF-8, else "file".
std::string upload_file_name(const std::filesystem::path& path);

// The backend's answer as an error excerpt: body whole when it has at most 200 bytes, else its first 200 bytes,
// shortened to end on a whole character.
std::string upload_body_excerpt(std::string_view body);

// The upload: token (none: no "Authorization"), the file at staged_path. Answers the stored file path, or the
// error text the page gets ("read file: ...", "request: ...", "read body: ...", "upload failed ...",
// "parse json: ...", "upload error: ...", "missing info.filePath in response"). `client`: null for the shared
// backend client.
rt::Task<Result<std::string>> upload_image(std::filesystem::path staged_path, std::optional<std::string> token,
                                           std::shared_ptr<const HttpClient> client = nullptr);

// tovik_api_upload_image: "stagedPath" (string, required). Answers the stored path as a JSON string.
rt::Task<Result<nlohmann::ordered_json>> tovik_api_upload_image_command(command::CommandCall& call);

}  // namespace tovik::auth
