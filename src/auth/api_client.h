// The HTTP client of the account subsystem (libcurl) and the backend API client built on it.
//
// `HttpClient` is blocking: one `send` is one whole request and reply, with a total time limit counted from the
// start until the body has been read. Coroutines call it through rt::run_blocking. Clients share their
// connection pool between threads, so one client serves any number of concurrent requests.
//
// `tovik_api_request` sends one request to the maker's backend through the one shared backend client: the path
// joined to the backend base URL (read afresh for every request; "VANTOR_TOVIK_API_BASE_URL" overrides it), the
// default headers, and the signed-in user's session token as "Authorization" (no scheme word) - but only when
// the request goes to the backend's own origin; a request to another origin goes without the token, and a
// redirect to another origin drops it as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_error.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "core/text.h"
#include "state/interface_language.h"
#include "state/system_proxy.h"

namespace tovik::auth {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using HeaderMap = std::map<std::string, std::string>;

// A multipart/form-data body (RFC 7578) of one file part, streamed from an open file while the request is sent,
// so that a large file is never held in memory.
struct MultipartFile {
  std::string field;         // the part's name
  std::string file_name;     // the part's file name
  std::string content_type;  // the part's content type
  int fd = -1;               // read from offset 0 (pread); stays open, the caller closes it after the send
  std::uint64_t size = 0;    // the bytes to send
};

struct HttpRequest {
  std::string method = "GET";  // an RFC 9110 token, sent as it is
  std::string url;             // absolute http or https URL
  HeaderList headers;          // sent in order; a name given twice is sent twice
  std::optional<std::string> body;
  // Instead of body: a multipart form of one file. The client writes the boundary and the Content-Type header.
  std::optional<MultipartFile> multipart;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;       // the raw bytes
  std::string final_url;  // after redirects
};

struct HttpClientSettings {
  // The whole request, from its start until the reply body has been read.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Sent unless the request has a "User-Agent" header of its own; empty: none.
  std::string user_agent;
  // The proxy variables to use ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY" and their lower-case forms),
  // as state::apply_system_proxy_env gives them. Empty: no proxy.
  state::EnvPairs proxy_env;
  // Redirects are followed (http and https only), at most this many.
  long max_redirects = 10;
};

class HttpClient {
 public:
  // Fails with Internal when libcurl cannot be set up.
  static AuthResult<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking. A reply of any status is a success. Fails with Network when the request cannot be formed (the URL
  // is not an http or https URL with a host, a header name is not a token, a header value holds a control
  // character other than tab; nothing is sent then), and on every transport failure: no connection, TLS, the time
  // limit, a body that breaks off, a multipart file that cannot be read to its end. With head_received, a failure
  // also says whether the reply's status line had arrived (the reply body broke off or timed out).
  AuthResult<HttpResponse> send(const HttpRequest& request, bool* head_received = nullptr) const;

  const HttpClientSettings& settings() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The proxy variables of this process and the user's system proxy settings, for a new client.
state::EnvPairs system_proxy_env();

// A blocking client for the sign-in exchanges: every request limited to `seconds` in total; the system proxy.
AuthResult<std::shared_ptr<HttpClient>> login_http_client(std::uint64_t seconds);

// ---------------------------------------------------------------------------------------------------------------
// The backend API.

// One request as the page or a caller describes it.
struct ProxyFetchInit {
  std::optional<std::string> method;  // absent: "GET"; any letter case
  HeaderMap headers;                  // absent: none
  std::optional<std::string> body;    // sent unchanged when present, also when empty
  friend bool operator==(const ProxyFetchInit&, const ProxyFetchInit&) = default;
};
constexpr auto json_record(json::Tag<ProxyFetchInit>) {
  using R = ProxyFetchInit;
  return json::record<R>("ProxyFetchInit", json::field<&R::method>("method"), json::defaulted<&R::headers>("headers"),
                         json::field<&R::body>("body"));
}

// The raw reply.
struct ProxyFetchResult {
  std::uint16_t status = 0;
  bool ok = false;   // status 200 to 299
  std::string text;  // the body; bytes that are not UTF-8 replaced by U+FFFD
  friend bool operator==(const ProxyFetchResult&, const ProxyFetchResult&) = default;
};
constexpr auto json_record(json::Tag<ProxyFetchResult>) {
  using R = ProxyFetchResult;
  return json::record<R>("ProxyFetchResult", json::field<&R::status>("status"), json::field<&R::ok>("ok"),
                         json::field<&R::text>("text"));
}

// What a backend envelope (core::TovikBackendResponse) says: success when code is exactly "1" and state exactly
// "success"; code "401" is an expired or invalid token whatever the state; anything else is a failure.
enum class EnvelopeOutcome { Success, TokenExpired, Failure };
EnvelopeOutcome envelope_outcome(std::string_view code, std::string_view state);

// The backend client's settings. The application uses the defaults.
struct BackendClientSettings {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// Builds a backend client: the time limit, "vantor-tovik/{version}" as User-Agent, the system proxy.
AuthResult<std::shared_ptr<HttpClient>> build_backend_api_client(BackendClientSettings settings = {});
// The one shared backend client, built on first use (concurrent first uses wait for one build).
AuthResult<std::shared_ptr<HttpClient>> backend_api_client();

// The default headers of a backend request: the caller's headers (less "Accept-Language" and "X-App-Version" in
// any letter case), then "Accept-Language" for the interface language, then "X-App-Version".
HeaderList default_api_headers(const HeaderMap& caller);
HeaderList default_api_headers(const HeaderMap& caller, state::TrayLanguage language);

// "en-US", "zh-CN", "fr-FR" or "ar-SA".
std::string_view accept_language(state::TrayLanguage language);

// scheme://host[:port] of an http or https URL, lower-cased, the port always given; none for anything else.
std::optional<std::string> url_origin(std::string_view url);

// The URL a backend path names: path itself when it starts with "http://" or "https://", else the base URL
// followed directly by path.
std::string backend_url(std::string_view path);

// Sends one backend request and answers the raw reply. Fails with Internal ("bad method: invalid HTTP method")
// for an empty or invalid method, Network for a request that cannot be formed or a transport failure, and
// TokenExpired when the reply is a JSON object whose "code" is the string "401" (the reply is dropped).
rt::Task<AuthResult<ProxyFetchResult>> tovik_api_request(ProxyFetchInit init, std::string path,
                                                         std::optional<std::string> token);
// The same on a given client.
rt::Task<AuthResult<ProxyFetchResult>> tovik_api_request(std::shared_ptr<const HttpClient> client, ProxyFetchInit init,
                                                         std::string path, std::optional<std::string> token);

// text with every byte sequence that is not UTF-8 replaced by U+FFFD.
using core::utf8_lossy;

}  // namespace tovik::auth
