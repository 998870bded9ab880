// Streaming an HTTP(S) response body through libcurl, chunk by chunk, without holding it whole.
//
// One GET per call, on the calling thread (a blocking call: run it on the runtime's blocking pool). Only http and
// https are spoken, redirects included; any other scheme ("file:", "ftp:") fails as a request error. Compression
// is not asked for, so the announced length is the length of the bytes the chunks carry. The proxy settings of
// the environment apply as libcurl reads them.
//
// Time limits: the connection must stand within `connect_timeout`; after that there is no limit on the whole
// transfer while bytes flow, but a transfer that moves fewer than `low_speed_bytes` per second for `low_speed_time`
// is aborted (a read error).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::net {

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{30000};
  // Checked by our own clock in libcurl's progress calls (about once a second when nothing arrives), window by
  // window: a window of `low_speed_time` that brought fewer than `low_speed_bytes` per second ends the transfer.
  std::chrono::milliseconds low_speed_time{60000};
  std::uint64_t low_speed_bytes = 1;
};

// The final response's head (after redirects).
struct ResponseHead {
  long status = 0;
  // The announced body length (Content-Length), when there is one.
  std::optional<std::uint64_t> length;
  // The address that answered, after redirects.
  std::string effective_url;
};

// Called once per transfer with the final head, before the first chunk; also when the body is empty.
using HeadFn = std::function<Result<void>(const ResponseHead&)>;
// Called for every chunk in order; an error ends the transfer.
using ChunkFn = std::function<Result<void>(std::string_view chunk)>;

// Where a transfer failed.
struct DownloadFailure {
  enum class Stage {
    // No head came: the URL is unusable, the scheme is not http(s), no connection, TLS, a cut before the head.
    Request,
    // The head callback refused the head.
    Head,
    // The chunk callback failed.
    Chunk,
    // The body broke off, or stalled, after the head.
    Read,
  };
  Stage stage = Stage::Request;
  // For Request and Read, libcurl's text; for Head and Chunk, the callback's error.
  Error error;
};

// Runs the transfer. Success means the body arrived whole as far as the server's framing tells (a Content-Length
// body that ends early, or a chunked body without its last chunk, is a Read failure).
std::expected<void, DownloadFailure> http_download(const std::string& url, const HeadFn& on_head,
                                                   const ChunkFn& on_chunk, const DownloadLimits& limits = {});

}  // namespace tovik::net
