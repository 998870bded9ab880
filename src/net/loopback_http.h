// A small HTTP client for the application's own loopback services (the gateway's readiness route, the sibling
// gateway's health check, the sales agent's host-status route): GET and POST, never through a proxy (neither
// the system's settings nor the proxy variables apply), no redirects, and one time limit for the whole request.
//
// Blocking: call it on the blocking pool. One client serves one caller at a time; it may move between threads
// between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

namespace tovik::net {

struct LoopbackReply {
  long status = 0;
  std::string body;  // empty when the body was not asked for
};

// The limits of a streamed GET: the connection must stand within connect_timeout; after that the transfer has no
// overall limit while bytes flow, but one that brings fewer than low_speed_bytes per second over a window of
// low_speed_time is ended (checked by our own clock in the client's progress calls, about once a second when
// nothing arrives).
struct LoopbackStreamLimits {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds low_speed_time{30000};
  std::uint64_t low_speed_bytes = 1;
};

// The answer's head: its status and announced body length.
struct LoopbackHead {
  long status = 0;
  std::optional<std::uint64_t> length;
};

// Where a body goes: the head once, before the first chunk (also for an empty body), then every chunk in order.
// An error from either ends the transfer.
struct LoopbackSink {
  std::function<Result<void>(const LoopbackHead&)> on_head;
  std::function<Result<void>(std::string_view chunk)> on_chunk;
};

// A streamed GET that failed: in the sink (its own error), or in the transfer (the client's description).
struct LoopbackStreamFailure {
  bool in_sink = false;
  Error error;
};

class LoopbackClient {
 public:
  // Fails when the HTTP client cannot be set up.
  static Result<LoopbackClient> create(rt::Duration timeout);

  LoopbackClient(LoopbackClient&&) noexcept;
  LoopbackClient& operator=(LoopbackClient&&) noexcept;
  ~LoopbackClient();

  // Sends GET url with the given header lines ("name: value"). Any HTTP answer is a success, whatever its
  // status; the body is read only when asked for. A transport failure (refused, timed out, cut) fails with the
  // client's description of it. Header values are never logged.
  Result<LoopbackReply> get(const std::string& url, const std::vector<std::string>& headers = {},
                            bool read_body = true);
  // Sends POST url with the body and header lines as given (no content type of its own). Answers as get().
  Result<LoopbackReply> post(const std::string& url, const std::string& body,
                             const std::vector<std::string>& headers = {}, bool read_body = true);

  // Sends GET url and hands the answer to sink as it arrives, whatever its status (redirects are answers too).
  // The create() time limit does not apply; limits does. Success means the body arrived whole as far as the
  // server's framing tells.
  std::expected<void, LoopbackStreamFailure> stream(const std::string& url, const LoopbackSink& sink,
                                                    const LoopbackStreamLimits& limits);

 private:
  struct Impl;
  explicit LoopbackClient(std::unique_ptr<Impl> impl);
  Result<LoopbackReply> perform(const std::string& url, const std::string* body,
                                const std::vector<std::string>& headers, bool read_body);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::net
