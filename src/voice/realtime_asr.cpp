/*
 * Turns a user's stored gateway entry into an open WebSocket and sends JSON events over it.
 * connect_realtime_asr builds the endpoint URL and the authorization text, checks both before any
 * connection is tried, and hands them to open_websocket. Failures of the network get a common
 * beginning, which sets them apart from a bad URL or key.
 */
#include "voice/realtime_asr.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "core/version.h"

namespace tovik::voice {
namespace {

constexpr std::string_view kNoGatewayAccess =
    "Tovik AI gateway access is unavailable. Please sign out and sign in again, then retry.";

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// A header value as HTTP takes it: no control byte but horizontal tab, no DEL; bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative and be
  // refused as control bytes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The brackets of an IPv6 host are removed because make_address takes "::1", not "[::1]". A name
// such as "localhost" is no address and answers false; nothing is looked up.
bool loopback_host(std::string_view host) {
  std::string bare(host);
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(bare, ec);
  return !ec && address.is_loopback();
}

}  // namespace

Result<GatewayCredentials> realtime_gateway_credentials(const state::CurrentUser& user) {
  for (const auto& entry : user.gateway_model_list) {
    // Blanks around the values are kept here; realtime_asr_url and realtime_auth_header trim them
    // when they are used.
    if (!blank(entry.api_key) && !blank(entry.base_url)) return GatewayCredentials{entry.api_key, entry.base_url};
  }
  return fail(std::string(kNoGatewayAccess));
}

Result<std::string> realtime_asr_url(std::string_view base_url) {
  auto parsed = core::parse_url(core::trim_white_space(base_url));
  if (!parsed) return fail("invalid realtime ASR gateway URL: {}", parsed.error().text());
  core::HttpUrl url = std::move(*parsed);
  if (url.scheme == "http") url.scheme = "ws";
  else if (url.scheme == "https") url.scheme = "wss";
  else if (url.scheme != "ws" && url.scheme != "wss") return fail("invalid realtime ASR gateway URL scheme");
  if (url.host.empty()) return fail("invalid realtime ASR gateway URL");
  // Tested after the mapping above, so a base URL given as http falls under the same rule as ws.
  if (url.scheme == "ws" && !loopback_host(url.host)) return fail("invalid realtime ASR gateway URL scheme");
  // The base URL's own path, query and fragment are replaced, not extended: an https base with
  // port 8443 and path "/v1" becomes wss on port 8443 with only this path.
  url.path = "/api-ws/v1/realtime";
  url.query = core::form_urlencode(core::FormPairs{{"model", std::string(kRealtimeAsrModel)}});
  url.fragment.reset();
  return core::serialize_url(url);
}

std::string realtime_auth_header(std::string_view api_key) {
  const std::string_view key = core::trim_white_space(api_key);
  // 7 is the length of "bearer " with its blank; a shorter key gives a shorter head that cannot
  // match. "BEARER abc" is returned unchanged, "abc" becomes "Bearer abc".
  std::string head(key.substr(0, 7));
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (head == "bearer ") return std::string(key);
  return "Bearer " + std::string(key);
}

// credentials is held by reference, so the caller must keep it alive and unchanged until the task
// is done.
rt::Task<Result<RealtimeAsrSocket>> connect_realtime_asr(const GatewayCredentials& credentials, VoiceTimings timings) {
  auto url_text = realtime_asr_url(credentials.base_url);
  if (!url_text) co_return std::unexpected(std::move(url_text.error()));
  // value() relies on realtime_asr_url having succeeded: its text is serialized from a parsed URL
  // and is expected to parse again.
  const core::HttpUrl url = core::parse_url(*url_text).value();
  const std::string authorization = realtime_auth_header(credentials.api_key);
  // Trimming only cleans the ends of the key; a line break inside it is caught here and cannot
  // start another header.
  if (!valid_header_value(authorization))
    co_return fail("invalid realtime ASR authorization: failed to parse header value");

  WsEndpoint endpoint;
  endpoint.tls = url.scheme == "wss";
  endpoint.host = url.host;
  // True when the URL names no port; the port itself is then 443 for wss or 80 for ws.
  endpoint.default_port = !url.port;
  endpoint.port = url.port.value_or(endpoint.tls ? 443 : 80);
  endpoint.target = url.path + "?" + url.query.value_or("");
  endpoint.headers = {{"authorization", authorization},
                      {"openai-beta", "realtime=v1"},
                      {"user-agent", fmt::format("vantor-tovik/{}", core::kAppVersion)}};
  auto opened = co_await open_websocket(std::move(endpoint), timings.connect);
  if (!opened) {
    if (opened.error().timed_out) co_return fail("voice network unavailable: connect realtime ASR gateway timed out");
    co_return fail("voice network unavailable: connect realtime ASR gateway: {}", opened.error().description);
  }
  log::info(kLogTarget, "realtime ASR gateway connected",
            {{"status", opened->status}, {"model", std::string(kRealtimeAsrModel)}});
  co_return std::move(opened->connection);
}

// socket, event and deadline_text are not copied and must outlive the task; the text is read only
// after the send has ended.
rt::Task<Result<void>> send_realtime_event(WsConnection& socket, const nlohmann::json& event,
                                           std::optional<Clock::time_point> deadline, std::string_view deadline_text) {
  // dump throws when a string in the event is not valid UTF-8, so callers must pass valid text.
  auto sent = co_await socket.send_text(event.dump(), deadline);
  switch (sent.end) {
    case WsSendResult::End::sent:
      co_return Result<void>{};
    case WsSendResult::End::deadline:
      co_return fail(std::string(deadline_text));
    case WsSendResult::End::failed:
      break;
  }
  co_return fail("voice network unavailable: send realtime ASR event: {}", sent.description);
}

}  // namespace tovik::voice
