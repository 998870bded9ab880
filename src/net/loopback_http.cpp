/*
 * Wraps one reusable libcurl handle for requests that go straight to the given address. get and
 * post share perform, which gathers the whole answer under the time limit set in create, while
 * stream passes the answer to a sink as it arrives and watches its speed instead. Both paths reset
 * the handle first and set their options anew, so nothing set for one request carries over to the
 * next. Their buffers and callback state are locals of the running call, which is why a client can
 * serve only one request at a time.
 */
#include "net/loopback_http.h"

#include "net/low_speed.h"

#include <curl/curl.h>

#include <chrono>

#include <fmt/format.h>

namespace tovik::net {
namespace {

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Claims all bytes as taken. Without a write callback libcurl would print the body to standard
// output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// One streamed transfer's state, shared by the client's callbacks.
struct Stream {
  CURL* curl = nullptr;
  const LoopbackSink* sink = nullptr;
  const LoopbackStreamLimits* limits = nullptr;
  bool head_done = false;
  // Holds the sink's own error, because the C callbacks can only tell libcurl to stop, not why.
  std::optional<Error> sink_error;
  LowSpeedWindow window;

  // Runs on the first body bytes or, for an empty body, after the transfer, so libcurl has already
  // parsed the headers it asks about. head_done is set first, which keeps on_head to one call even
  // if it fails.
  bool fire_head() {
    head_done = true;
    LoopbackHead head;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    // libcurl reports -1 when no length was announced; head.length then stays empty, while an
    // announced 0 is kept as 0.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      head.length = static_cast<std::uint64_t>(length);
    if (auto r = sink->on_head(head); !r) {
      sink_error = std::move(r.error());
      return false;
    }
    return true;
  }

  bool chunk(std::string_view data) {
    if (!head_done && !fire_head()) return false;
    if (data.empty()) return true;
    if (auto r = sink->on_chunk(data); !r) {
      sink_error = std::move(r.error());
      return false;
    }
    return true;
  }

  bool progress(std::uint64_t received) {
    return window.progress(received, limits->low_speed_bytes, limits->low_speed_time);
  }
};

// For a non-empty chunk, 0 differs from the size offered, and libcurl ends the transfer with a
// write error.
size_t stream_body(char* data, size_t size, size_t count, void* user) {
  return static_cast<Stream*>(user)->chunk(std::string_view(data, size * count)) ? size * count : 0;
}

int stream_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  return static_cast<Stream*>(user)->progress(static_cast<std::uint64_t>(received < 0 ? 0 : received)) ? 0 : 1;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Owns the handle and is defined here so that the header needs no libcurl types. This is also why
// the move operations and the destructor are defined below it, where Impl is complete.
struct LoopbackClient::Impl {
  CURL* curl = nullptr;
  long timeout_ms = 1;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

LoopbackClient::LoopbackClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from client has no Impl left; it may only be destroyed or assigned to, as a request
// would dereference null.
LoopbackClient::LoopbackClient(LoopbackClient&&) noexcept = default;
LoopbackClient& LoopbackClient::operator=(LoopbackClient&&) noexcept = default;
LoopbackClient::~LoopbackClient() = default;

Result<LoopbackClient> LoopbackClient::create(rt::Duration timeout) {
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return fail("the HTTP client could not be initialised");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // libcurl reads a timeout of 0 as no limit at all, so a zero, negative or sub-millisecond
  // duration becomes 1 ms.
  impl->timeout_ms = ms > 0 ? static_cast<long>(ms) : 1;
  return LoopbackClient(std::move(impl));
}

Result<LoopbackReply> LoopbackClient::get(const std::string& url, const std::vector<std::string>& headers,
                                          bool read_body) {
  return perform(url, nullptr, headers, read_body);
}

Result<LoopbackReply> LoopbackClient::post(const std::string& url, const std::string& body,
                                           const std::vector<std::string>& headers, bool read_body) {
  return perform(url, &body, headers, read_body);
}

// A null body means GET; an empty but non-null one is still sent as a POST of zero bytes.
Result<LoopbackReply> LoopbackClient::perform(const std::string& url, const std::string* body,
                                              const std::vector<std::string>& headers, bool read_body) {
  CURL* c = impl_->curl;
  // Clears the options of the previous request, including pointers to its dead locals, but keeps
  // open connections for reuse.
  curl_easy_reset(c);
  LoopbackReply reply;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    // On failure libcurl leaves the old list untouched, and the unique_ptr still frees it.
    if (!next) return fail("out of memory building the request headers");
    (void)list.release();
    // The old pointer had to be released first: from the second header on, next is the same list
    // head, and a plain reset would free the list just extended.
    list.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes; body must live until curl_easy_perform returns. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // Straight to the loopback address, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, impl_->timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (read_body) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  }
  const CURLcode rc = curl_easy_perform(c);
  // The header list dies with this call: the handle must not keep pointing at it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // error_text is a local too, and libcurl could otherwise write to it after this call, for
  // instance during cleanup.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return fail(std::move(text));
  }
  // Any status ends up here as a success, a 404 or 500 as much as a 200; only transport errors
  // fail above.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::expected<void, LoopbackStreamFailure> LoopbackClient::stream(const std::string& url, const LoopbackSink& sink,
                                                                  const LoopbackStreamLimits& limits) {
  CURL* c = impl_->curl;
  curl_easy_reset(c);
  Stream s;
  s.curl = c;
  s.sink = &sink;
  s.limits = &limits;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  // Limits the connection phase only. No total timeout is set, so a long body may run on as long
  // as the low-speed window is satisfied.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &stream_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &stream_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // Checked before rc, which after a sink error shows only a failed write; true marks the error as
  // the sink's.
  if (s.sink_error) return std::unexpected(LoopbackStreamFailure{true, std::move(*s.sink_error)});
  if (rc != CURLE_OK) {
    // The window's text comes first because libcurl would describe that stop as a callback abort;
    // its generic text serves when the error buffer is empty.
    std::string text = s.window.too_slow()     ? *s.window.too_slow()
                       : error_text[0] != '\0' ? std::string(error_text)
                                               : std::string(curl_easy_strerror(rc));
    return std::unexpected(LoopbackStreamFailure{false, Error(std::move(text))});
  }
  // An empty body brought no chunk to fire the head, so it is delivered here, and the sink may
  // still refuse it.
  if (!s.head_done && !s.fire_head()) return std::unexpected(LoopbackStreamFailure{true, std::move(*s.sink_error)});
  return {};
}

}  // namespace tovik::net
