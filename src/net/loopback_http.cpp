#include "net/loopback_http.h"

#include <curl/curl.h>

#include <chrono>

namespace tovik::net {
namespace {

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct LoopbackClient::Impl {
  CURL* curl = nullptr;
  long timeout_ms = 1;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

LoopbackClient::LoopbackClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackClient::LoopbackClient(LoopbackClient&&) noexcept = default;
LoopbackClient& LoopbackClient::operator=(LoopbackClient&&) noexcept = default;
LoopbackClient::~LoopbackClient() = default;

Result<LoopbackClient> LoopbackClient::create(rt::Duration timeout) {
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return fail("the HTTP client could not be initialised");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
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

Result<LoopbackReply> LoopbackClient::perform(const std::string& url, const std::string* body,
                                              const std::vector<std::string>& headers, bool read_body) {
  CURL* c = impl_->curl;
  curl_easy_reset(c);
  LoopbackReply reply;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return fail("out of memory building the request headers");
    (void)list.release();
    list.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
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
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return fail(std::move(text));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace tovik::net
