// A small HTTP client for the application's own loopback services (the gateway's readiness route, the sibling
// gateway's health check, the sales agent's host-status route): GET and POST, never through a proxy (neither
// the system's settings nor the proxy variables apply), no redirects, and one time limit for the whole request.
//
// Blocking: call it on the blocking pool. One client serves one caller at a time; it may move between threads
// between requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

namespace tovik::net {

struct LoopbackReply {
  long status = 0;
  std::string body;  // empty when the body was not asked for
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

 private:
  struct Impl;
  explicit LoopbackClient(std::unique_ptr<Impl> impl);
  Result<LoopbackReply> perform(const std::string& url, const std::string* body,
                                const std::vector<std::string>& headers, bool read_body);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::net
