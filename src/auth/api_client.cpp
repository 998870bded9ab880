/*
 * Sends HTTP requests through libcurl and builds the backend API calls on top of that.
 * HttpClient::send checks the request, sets up an easy handle of its own for the call and blocks
 * until the reply is complete; concurrent sends meet only in the share object, whose caches are
 * guarded by the mutexes in Impl. tovik_api_request turns a page's request into an HttpRequest
 * with the default headers and, for the backend's own origin, the session token, then runs send
 * off the coroutine through rt::run_blocking. Its reply is decoded to valid UTF-8 first and then
 * searched for the expired-token code.
 */
#include "auth/api_client.h"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/text.h"
#include "core/version.h"
#include "net/proxy_choice.h"
#include "state/environment.h"

namespace tovik::auth {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is no token, so an empty method or header name is refused along with one that
// holds a space or a colon.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// A line break inside a value would end the header line and start another, so control characters
// are refused. Tab and bytes from 0x80 up pass.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Works on ASCII letters only and ignores the locale, so header names and schemes compare the same
// on every system.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The parts of an http or https URL that decide where it goes.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Lets libcurl split the URL and copies the parts out before its strings are freed.
// CURLU_NON_SUPPORT_SCHEME accepts schemes this libcurl cannot transfer, so the test for http and
// https below is what decides. A URL without a port gets its scheme's default, 80 or 443.
std::optional<UrlParts> parse_http_url(std::string_view url) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  const std::string text(url);
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      UrlParts parts{ascii_lower(scheme), ascii_lower(host), port};
      if ((parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty()) out = std::move(parts);
    }
    // A failed get stops the chain and leaves the later pointers null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

std::once_flag g_curl_init;

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  // libcurl may deliver the body in many pieces, so each is appended. Returning anything but the
  // full byte count would make it abort the transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The file of a multipart part, read as libcurl asks for it.
struct FileSource {
  int fd = -1;
  curl_off_t size = 0;
  curl_off_t pos = 0;
};

// Gives libcurl the next piece and moves pos on by what was really read. With size 100 and pos 90,
// at most 10 bytes are asked for, so a file that has grown is still sent at its announced length;
// at pos 100 the 0 returned marks the end.
size_t read_file_part(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<FileSource*>(user);
  const curl_off_t left = src->size - src->pos;
  if (left <= 0) return 0;
  const auto want = static_cast<size_t>(std::min<curl_off_t>(left, static_cast<curl_off_t>(size * count)));
  for (;;) {
    // pread takes its offset from pos and leaves the descriptor's own offset alone.
    const ssize_t got = ::pread(src->fd, buffer, want, static_cast<off_t>(src->pos));
    if (got < 0 && errno == EINTR) continue;
    // A read error, or a file that became shorter than announced, ends the request.
    if (got <= 0) return CURL_READFUNC_ABORT;
    src->pos += got;
    return static_cast<size_t>(got);
  }
}

// libcurl seeks when it has to send the body again, for instance after a redirect that keeps the
// method. Only positions counted from the start are supported; an offset equal to size is valid
// and means nothing is left.
int seek_file_part(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<FileSource*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > src->size) return CURL_SEEKFUNC_FAIL;
  src->pos = offset;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// HttpClient

struct HttpClient::Impl {
  HttpClientSettings settings;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the curl_lock_data value.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    // The share must go before the mutexes, because its cleanup still calls lock and unlock.
    // Members are destroyed only after this body has run, which keeps that order.
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access mode is ignored: a request for shared access takes the mutex exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
HttpClient::~HttpClient() = default;

const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

AuthResult<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
  CURLcode global = CURLE_OK;
  std::call_once(g_curl_init, [&global] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    return std::unexpected(AuthError::internal(fmt::format("HTTP client set-up: {}", curl_easy_strerror(global))));
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(AuthError::internal("HTTP client set-up: out of memory"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The callbacks get the address of the Impl on the heap. It stays the same when the unique_ptr
  // moves into the client below.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode c = curl_share_setopt(impl->share, CURLSHOPT_SHARE, data); c != CURLSHE_OK) {
      // On this early return the unique_ptr destroys Impl, and with it the share.
      return std::unexpected(AuthError::internal(fmt::format("HTTP client set-up: {}", curl_share_strerror(c))));
    }
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

AuthResult<HttpResponse> HttpClient::send(const HttpRequest& request, bool* head_received) const {
  if (head_received != nullptr) *head_received = false;
  auto parts = parse_http_url(request.url);
  if (!parts)
    return std::unexpected(AuthError::network(fmt::format("invalid URL: {}", core::debug_quote(request.url))));
  if (!is_token(request.method)) return std::unexpected(AuthError::network("invalid HTTP method"));

  bool has_content_type = false;
  curl_slist* headers = nullptr;
  struct ListGuard {
    // A reference to the list pointer: the guard frees whatever the list has become by the end,
    // not the null it starts with.
    curl_slist*& list;
    ~ListGuard() { curl_slist_free_all(list); }
  } guard{headers};
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) {
      return std::unexpected(AuthError::network(fmt::format("invalid header name: {}", core::debug_quote(name))));
    }
    if (!valid_header_value(value)) {
      return std::unexpected(AuthError::network(fmt::format("invalid value for header {}", name)));
    }
    // Remembered because libcurl adds a form content type of its own to a POST that names none.
    if (iequals(name, "content-type")) has_content_type = true;
    // "Name;" is how libcurl sends a header with an empty value ("Name:" would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) return std::unexpected(AuthError::internal("out of memory"));
    headers = next;
  }
  // No "Expect: 100-continue" round trip for large bodies.
  headers = curl_slist_append(headers, "Expect:");
  const bool post = request.method == "POST";
  // A body-less POST still says "Content-Length: 0", but no content type.
  if (post && !request.body && !request.multipart && !has_content_type) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  if (headers == nullptr) return std::unexpected(AuthError::internal("out of memory"));

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(AuthError::internal("HTTP client set-up: out of memory"));
  struct EasyGuard {
    CURL* h;
    ~EasyGuard() { curl_easy_cleanup(h); }
  } easy{curl};

  const auto& s = impl_->settings;
  std::string body;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // On a 301, 302 or 303 reply libcurl repeats a plain POST as a GET without the body.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable with several
  // threads sending.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!s.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, s.user_agent.c_str());
  const net::ProxyChoice proxy = net::choose_proxy(s.proxy_env, parts->scheme);
  // An empty proxy keeps libcurl from reading the environment on its own.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  curl_mime* mime = nullptr;
  struct MimeGuard {
    // A reference again, since the form is created only below. This guard is declared after the
    // one of the easy handle, so the form is freed before the handle it was made for.
    curl_mime*& m;
    ~MimeGuard() { curl_mime_free(m); }
  } mime_guard{mime};
  FileSource source;
  // A multipart file takes precedence; a body given as well is not sent.
  if (request.multipart) {
    const MultipartFile& file = *request.multipart;
    source.fd = file.fd;
    source.size = static_cast<curl_off_t>(file.size);
    mime = curl_mime_init(curl);
    curl_mimepart* part = mime != nullptr ? curl_mime_addpart(mime) : nullptr;
    if (part == nullptr || curl_mime_name(part, file.field.c_str()) != CURLE_OK ||
        curl_mime_filename(part, file.file_name.c_str()) != CURLE_OK ||
        curl_mime_type(part, file.content_type.c_str()) != CURLE_OK ||
        curl_mime_data_cb(part, source.size, &read_file_part, &seek_file_part, nullptr, &source) != CURLE_OK) {
      return std::unexpected(AuthError::internal("out of memory"));
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    // CURLOPT_MIMEPOST makes the request a POST, so another method has to be named explicitly.
    if (!post) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    // Tells libcurl that no reply body follows; with only the method name changed it would wait
    // for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (request.method != "GET" || request.body) {
    // A GET with a body comes here too: setting the post fields below would otherwise turn it into
    // a POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.multipart && (post || request.body)) {
    // With a null data pointer libcurl would fetch the body from its read callback, so an absent
    // body is given as an empty string of size 0.
    static const char kNoBody[] = "";
    const char* data = request.body ? request.body->data() : kNoBody;
    const std::size_t size = request.body ? request.body->size() : 0;
    // The explicit size lets a body contain zero bytes, which a length taken from the string would
    // cut short. libcurl does not copy the data; request outlives the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
  }

  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    if (head_received != nullptr) {
      // The code stays 0 until a status line has arrived, so a nonzero one means the failure came
      // later, while the rest of the reply was being read.
      long got = 0;
      *head_received = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got) == CURLE_OK && got != 0;
    }
    // The error buffer usually says more than the general text for the code, but libcurl does not
    // fill it for every failure.
    std::string what = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    return std::unexpected(AuthError::network(what));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* final_url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
  HttpResponse out;
  out.status = static_cast<std::uint16_t>(status);
  out.body = std::move(body);
  // The string belongs to the easy handle, so it is copied before the guard cleans the handle up.
  out.final_url = final_url != nullptr ? final_url : request.url;
  return out;
}

state::EnvPairs system_proxy_env() { return state::apply_system_proxy_env(); }

AuthResult<std::shared_ptr<HttpClient>> login_http_client(std::uint64_t seconds) {
  HttpClientSettings settings;
  settings.timeout = std::chrono::seconds(seconds);
  settings.proxy_env = system_proxy_env();
  return HttpClient::create(std::move(settings));
}

// ---------------------------------------------------------------------------------------------------------------
// The backend API.

EnvelopeOutcome envelope_outcome(std::string_view code, std::string_view state) {
  // Tested first, so "401" with state "success" is still an expired token.
  if (code == "401") return EnvelopeOutcome::TokenExpired;
  if (code == "1" && state == "success") return EnvelopeOutcome::Success;
  return EnvelopeOutcome::Failure;
}

AuthResult<std::shared_ptr<HttpClient>> build_backend_api_client(BackendClientSettings settings) {
  HttpClientSettings http;
  http.timeout = settings.timeout;
  http.user_agent = fmt::format("vantor-tovik/{}", core::kAppVersion);
  http.proxy_env = system_proxy_env();
  return HttpClient::create(std::move(http));
}

AuthResult<std::shared_ptr<HttpClient>> backend_api_client() {
  // Function-local statics are built once; other first users wait for that build.
  static const AuthResult<std::shared_ptr<HttpClient>> client = build_backend_api_client();
  return client;
}

std::string_view accept_language(state::TrayLanguage language) {
  switch (language) {
    case state::TrayLanguage::zh:
      return "zh-CN";
    case state::TrayLanguage::fr:
      return "fr-FR";
    case state::TrayLanguage::ar:
      return "ar-SA";
    case state::TrayLanguage::en:
      break;
  }
  return "en-US";
}

HeaderList default_api_headers(const HeaderMap& caller) {
  return default_api_headers(caller, state::current_tray_language());
}

HeaderList default_api_headers(const HeaderMap& caller, state::TrayLanguage language) {
  HeaderList out;
  out.reserve(caller.size() + 2);
  for (const auto& [name, value] : caller) {
    // The caller's versions are dropped because send writes every entry of the list: keeping them
    // would send the header twice.
    if (iequals(name, "accept-language") || iequals(name, "x-app-version")) continue;
    out.emplace_back(name, value);
  }
  out.emplace_back("Accept-Language", std::string(accept_language(language)));
  out.emplace_back("X-App-Version", std::string(core::kAppVersion));
  return out;
}

// Because the port is always written out, an https URL with ":443" and one without a port give the
// same text and compare equal.
std::optional<std::string> url_origin(std::string_view url) {
  auto parts = parse_http_url(url);
  if (!parts) return std::nullopt;
  return fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
}

std::string backend_url(std::string_view path) {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  // No slash is inserted, so path must bring any separator the base URL lacks.
  return state::api_base_url() + std::string(path);
}

rt::Task<AuthResult<ProxyFetchResult>> tovik_api_request(ProxyFetchInit init, std::string path,
                                                         std::optional<std::string> token) {
  auto client = CO_TRY(backend_api_client());
  co_return co_await tovik_api_request(std::move(client), std::move(init), std::move(path), std::move(token));
}

// The arguments are taken by value so that the coroutine frame owns them while it is suspended.
rt::Task<AuthResult<ProxyFetchResult>> tovik_api_request(std::shared_ptr<const HttpClient> client, ProxyFetchInit init,
                                                         std::string path, std::optional<std::string> token) {
  HttpRequest request;
  request.url = backend_url(path);
  request.method = ascii_upper(init.method.value_or("GET"));
  // Checked here although send checks it too, so that a bad method is reported as Internal and not
  // as Network.
  if (!is_token(request.method)) co_return std::unexpected(AuthError::internal("bad method: invalid HTTP method"));

  request.headers = default_api_headers(init.headers);
  if (token) {
    // The session token goes to the backend's own origin only.
    auto to = url_origin(request.url);
    // The test of to comes first because two absent origins would compare equal.
    if (to && to == url_origin(state::api_base_url())) request.headers.emplace_back("Authorization", *token);
  }
  if (init.body) {
    bool caller_type = false;
    // Looks at the caller's headers so that a content type given in any letter case replaces the
    // JSON default and is not sent beside it.
    for (const auto& [name, value] : init.headers) caller_type = caller_type || iequals(name, "content-type");
    if (!caller_type) request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(init.body);
  }

  // The frame keeps the client alive; the lambda holds only plain pointers (a capture with a destructor in a
  // co_await expression is destroyed twice by g++ 12).
  const HttpClient* sender = client.get();
  const HttpRequest* sent = &request;
  // send blocks for up to the whole time limit, so it runs through run_blocking while this
  // coroutine waits.
  auto answered = co_await rt::run_blocking([sender, sent] { return sender->send(*sent); });
  const HttpResponse reply = CO_TRY(std::move(answered));

  ProxyFetchResult out;
  out.status = reply.status;
  out.ok = reply.status >= 200 && reply.status <= 299;
  out.text = utf8_lossy(reply.body);
  // A body that is not JSON, or is JSON but no object, is no error here and is returned as raw
  // text.
  auto parsed = json::parse_tree<nlohmann::json>(out.text);
  if (parsed && parsed->is_object()) {
    auto code = parsed->find("code");
    // Only the string counts: {"code":"401"} fails the call whatever the HTTP status, while
    // {"code":401} is passed on as an ordinary reply.
    if (code != parsed->end() && code->is_string() && code->get_ref<const std::string&>() == "401") {
      co_return std::unexpected(AuthError::token_expired());
    }
  }
  co_return out;
}

}  // namespace tovik::auth
