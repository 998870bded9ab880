// The rules that guard the sales agent's media cache: which URLs may be fetched into it (only the media routes
// of the local server on loopback port 39100) and what a proposed file name becomes on disk.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/url.h"

namespace tovik::core {

// The fixed port of the sales agent's local server.
inline constexpr std::uint16_t kSalesAgentMediaPort = 39100;

// The parsed URL when text names "/api/messages/{id}/media" or "/api/group-messages/{id}/media" on
// http(s)://127.x.x.x:39100 or http(s)://[::1]:39100, without credentials, with no query or only
// "download=true" pairs. Otherwise one code, the first that applies in this order: "invalid_media_url",
// "media_url_wrong_port", "media_url_not_loopback", "invalid_media_route", "invalid_media_query".
Result<HttpUrl> validate_media_url(std::string_view text);

// A name that stays inside its folder on any system: the last path component, without control and
// bidirectional-control characters, with the characters Windows refuses as "_", without trailing dots and
// spaces, "_" before a reserved device name, at most 180 UTF-16 units and 255 UTF-8 bytes (the stem cut at a
// character boundary, the extension kept). An empty result becomes "attachment." and an extension chosen from the
// MIME type. Never fails.
std::string safe_media_file_name(std::string_view proposed, std::string_view mime_type);

}  // namespace tovik::core
