/*
 * Runs one blocking GET on a fresh libcurl handle and feeds the answer to two callbacks, the final
 * head first and then the body piece by piece. The state sits in a Transfer on http_download's
 * stack, which libcurl's C callbacks reach through their user pointer. Header lines drive it until
 * the blank line of the final head fires the head callback; the first body bytes or the end of the
 * transfer fire it if that has not happened yet. A callback's refusal is stored before libcurl is
 * told to stop, so it can be told apart from a transport error afterwards.
 */
#include "net/http_download.h"

#include "net/low_speed.h"

#include <curl/curl.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <memory>
#include <mutex>

namespace tovik::net {
namespace {

std::once_flag g_curl_init;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Folds only ASCII letters and only in the text, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Line ends are stripped at the back only, which turns the bare CR LF that closes a head into an
// empty view. The result points into the caller's buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One transfer's state, shared by libcurl's callbacks.
struct Transfer {
  // The pointers are borrowed: the handle and http_download's arguments outlive the transfer,
  // because curl_easy_perform returns only when it is over.
  CURL* curl = nullptr;
  const HeadFn* on_head = nullptr;
  const ChunkFn* on_chunk = nullptr;
  // The head being read: whether it names a Location, and its Content-Length.
  bool location = false;
  std::optional<std::uint64_t> length;
  bool head_done = false;
  std::optional<DownloadFailure> failure;
  const DownloadLimits* limits = nullptr;
  LowSpeedWindow window;

  bool progress(std::uint64_t received) {
    return window.progress(received, limits->low_speed_bytes, limits->low_speed_time);
  }

  // Sets head_done before calling out, so the head callback runs at most once per transfer, even
  // when it refuses.
  bool fire_head() {
    head_done = true;
    ResponseHead head;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    head.length = length;
    char* url = nullptr;
    // libcurl owns the string behind url; the assignment copies it.
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) head.effective_url = url;
    if (auto r = (*on_head)(head); !r) {
      failure = DownloadFailure{DownloadFailure::Stage::Head, std::move(r.error())};
      return false;
    }
    return true;
  }

  // A head line; the blank line ends a head. A head that redirects elsewhere (3xx with a Location, which libcurl
  // follows) and an interim 1xx head are not the final one.
  bool header_line(std::string_view line) {
    if (head_done) return true;  // trailers
    // A status line opens a new head, so the Location and length of a redirect or interim response
    // do not leak into the next one.
    if (starts_with_ci(line, "http/")) {
      location = false;
      length.reset();
      return true;
    }
    if (starts_with_ci(line, "location:")) {
      location = true;
      return true;
    }
    if (starts_with_ci(line, "content-length:")) {
      auto value = trim(line.substr(15));
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // "Content-Length: 1024" gives 1024. The number counts only if digits fill the whole value
      // and fit 64 bits; "12, 12" or an overflow leaves length as it was.
      if (ec == std::errc() && end == value.data() + value.size()) length = n;
      return true;
    }
    if (!trim(line).empty()) return true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;
    // A 302 with a Location is passed over and the head of its target awaited; a 304 without one
    // is final and gets reported.
    if (status >= 300 && status < 400 && location) return true;
    return fire_head();
  }

  bool chunk(std::string_view data) {
    if (!head_done && !fire_head()) return false;
    // libcurl may call with zero bytes for an empty body; the head has been fired by then, and the
    // chunk callback is not bothered.
    if (data.empty()) return true;
    if (auto r = (*on_chunk)(data); !r) {
      failure = DownloadFailure{DownloadFailure::Stage::Chunk, std::move(r.error())};
      return false;
    }
    return true;
  }
};

// Returning 0 for a non-empty line makes libcurl abort the transfer with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->header_line(std::string_view(data, size * n)) ? size * n : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->chunk(std::string_view(data, size * n)) ? size * n : 0;
}

// Nonzero aborts the transfer. The count is signed, so a negative one becomes 0 instead of
// wrapping to a huge unsigned value.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->progress(static_cast<std::uint64_t>(received < 0 ? 0 : received)) ? 0 : 1;
}

std::string curl_text(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') return std::string(trim(buffer));
  return curl_easy_strerror(code);
}

}  // namespace

std::expected<void, DownloadFailure> http_download(const std::string& url, const HeadFn& on_head,
                                                   const ChunkFn& on_chunk, const DownloadLimits& limits) {
  CURLcode global = CURLE_OK;
  std::call_once(g_curl_init, [&global] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK)
    return std::unexpected(DownloadFailure{DownloadFailure::Stage::Request, Error(curl_easy_strerror(global))});
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(DownloadFailure{DownloadFailure::Stage::Request, Error("out of memory")});

  Transfer t;
  t.curl = curl.get();
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  char errors[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe on a worker thread of
  // a multithreaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Larger reads from the socket; libcurl still hands the body on in pieces of at most 16 KiB.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (limits.proxy_env) {
    // The scheme as written ("HTTP" and "http" alike); a URL without one fails below as a request error anyway.
    std::string scheme = url.substr(0, url.find(':'));
    for (char& ch : scheme)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const ProxyChoice proxy = choose_proxy(*limits.proxy_env, scheme);
    // An empty proxy keeps libcurl from reading the environment on its own.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
    if (!proxy.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  t.limits = &limits;
  // Progress calls are off by default in libcurl; without this the low-speed window would never be
  // fed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // Comes before rc: after a refusal rc only says that a write failed, while failure holds the
  // callback's own error and stage.
  if (t.failure) return std::unexpected(std::move(*t.failure));
  if (rc != CURLE_OK) {
    // The stage depends only on whether the head was reported, so an eleventh redirect or a stall
    // before the head is a Request failure. The window's text goes first, since libcurl would
    // merely report an abort by callback.
    auto stage = t.head_done ? DownloadFailure::Stage::Read : DownloadFailure::Stage::Request;
    return std::unexpected(
        DownloadFailure{stage, Error(t.window.too_slow() ? *t.window.too_slow() : curl_text(rc, errors))});
  }
  if (!t.head_done && !t.fire_head()) return std::unexpected(std::move(*t.failure));
  return {};
}

}  // namespace tovik::net
