#include "voice/websocket_client.h"

#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tovik::voice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The client's limit on one incoming message.
constexpr std::size_t kMessageLimit = 64u << 20;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The client's description of a failure, in the forms the session's texts carry: "Connection closed normally",
// "Trying to work with closed connection", "IO error: ", "TLS error: ", "Space limit exceeded: ", "WebSocket
// protocol error: ", "Write buffer is full", "UTF-8 encoding error: ", "Attack attempt detected", "URL error: ",
// "HTTP error: " (handled where the answer is at hand) and "HTTP format error: ". This client never fills an
// outgoing buffer, detects no attack and has no URL step, so three of the forms have no occasion here.
std::string describe(const error_code& ec) {
  const auto& category = ec.category();
  if (category == websocket::make_error_code(websocket::error::closed).category()) {
    if (ec == websocket::error::closed) return "Connection closed normally";
    if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big)
      return "Space limit exceeded: " + ec.message();
    if (ec == websocket::error::bad_frame_payload) return "UTF-8 encoding error: " + ec.message();
    return "WebSocket protocol error: " + ec.message();
  }
  if (category == http::make_error_code(http::error::end_of_stream).category()) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return "IO error: " + ec.message();
    if (ec == http::error::header_limit || ec == http::error::body_limit || ec == http::error::buffer_overflow)
      return "Space limit exceeded: " + ec.message();
    return "HTTP format error: " + ec.message();
  }
  if (ec == beast::error::timeout) return "IO error: timed out";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return "Trying to work with closed connection";
  if (category == boost::system::system_category())
    return fmt::format("IO error: {} (os error {})", ec.message(), ec.value());
  return "IO error: " + ec.message();
}

bool cut_short(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream;
}

template <typename Ws>
class Connection final : public WsConnection, public std::enable_shared_from_this<Connection<Ws>> {
 public:
  template <typename... Layer>
  explicit Connection(rt::Executor ex, std::shared_ptr<ssl::context> tls, Layer&&... layer)
      : ex_(ex), tls_(std::move(tls)), ws(std::forward<Layer>(layer)...) {}

  rt::Executor executor() const override { return ex_; }

  rt::Task<WsSendResult> send_text(std::string text, std::optional<Clock::time_point> deadline) override {
    auto self = this->shared_from_this();
    auto hit = std::make_shared<bool>(false);
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(ex_, *deadline);
      timer->async_wait([self, hit](const error_code& ec) {
        if (ec) return;
        *hit = true;
        self->abort();
      });
    }
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    if (timer) timer->cancel();
    if (*hit) co_return WsSendResult{WsSendResult::End::deadline, {}};
    // On an error only a message written whole counts as sent. A read that met the connection's end marks the stream
    // failed, and a write still completing then ends with an error though the message went out whole: that one was
    // sent, and the read tells of the end. n is the payload's share of the bytes written, counted as the bytes written
    // less the frame's header; when the socket took less than the header (a write refused at once, EPIPE) the
    // subtraction wraps to a count far above the message's size, so only an exact count is a whole message. An empty
    // message counts 0 whether or not its header went out.
    if (ec && (n != text.size() || text.empty())) co_return WsSendResult{WsSendResult::End::failed, describe(ec)};
    co_return WsSendResult{};
  }

  rt::Task<WsMessage> read() override {
    auto self = this->shared_from_this();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (!ec) {
      co_return WsMessage{ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary,
                          beast::buffers_to_string(buffer.data())};
    }
    if (ec == websocket::error::closed) co_return WsMessage{WsMessage::Kind::close, {}};
    if (cut_short(ec)) co_return WsMessage{WsMessage::Kind::end, {}};
    co_return WsMessage{WsMessage::Kind::error, describe(ec)};
  }

  rt::Task<void> close(Clock::duration limit) override {
    auto self = this->shared_from_this();
    asio::steady_timer timer(ex_, limit);
    timer.async_wait([self](const error_code& ec) {
      if (!ec) self->abort();
    });
    co_await ws.async_close(websocket::close_reason(websocket::close_code::none), kTuple);
    timer.cancel();
  }

  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

 private:
  rt::Executor ex_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it

 public:
  Ws ws;
};

using Failure = std::unexpected<WsOpenFailure>;

Failure failure(std::string description) { return Failure(WsOpenFailure{false, std::move(description)}); }

// What the deadline's timer reaches: the resolver, and the connection once there is one.
struct OpenState {
  explicit OpenState(const rt::Executor& ex) : resolver(ex) {}
  tcp::resolver resolver;
  std::function<void()> cut;
  bool timed_out = false;
};

template <typename Ws>
rt::Task<std::expected<WsOpened, WsOpenFailure>> upgrade(std::shared_ptr<Connection<Ws>> conn,
                                                         const WsEndpoint& endpoint, const OpenState& state) {
  conn->ws.read_message_max(kMessageLimit);
  // Every message goes out whole in one frame (the client would otherwise cut it into frames of its write
  // buffer's size, and a recognizer that reads one frame per event would see half an event).
  conn->ws.auto_fragment(false);
  conn->ws.set_option(websocket::stream_base::decorator([headers = endpoint.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  const std::string host_header =
      endpoint.default_port ? endpoint.host : fmt::format("{}:{}", endpoint.host, endpoint.port);
  websocket::response_type res;
  auto [ec] = co_await conn->ws.async_handshake(res, host_header, endpoint.target, kTuple);
  if (state.timed_out) co_return Failure(WsOpenFailure{true, {}});
  if (ec == websocket::error::upgrade_declined) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    co_return failure(fmt::format("HTTP error: {} {}", res.result_int(), reason));
  }
  if (ec) co_return failure(describe(ec));
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  co_return WsOpened{std::move(conn), fmt::format("{} {}", res.result_int(), reason)};
}

// The TLS context of one connection: the system's roots, read now; the peer verified.
std::expected<std::shared_ptr<ssl::context>, std::string> tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  const char* env = std::getenv("SSL_CERT_FILE");
  const std::string file = env && *env ? env : X509_get_default_cert_file();
  if (SSL_CTX_load_verify_locations(ctx->native_handle(), file.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return std::unexpected("IO error: no root certificates");
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

rt::Task<std::expected<WsOpened, WsOpenFailure>> open_on_strand(WsEndpoint endpoint, Clock::duration deadline) {
  const rt::Executor ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<OpenState>(ex);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([state](const error_code& ec) {
    if (ec) return;
    state->timed_out = true;
    state->resolver.cancel();
    if (state->cut) state->cut();
  });
  struct Disarm {
    asio::steady_timer& timer;
    OpenState& state;
    ~Disarm() {
      state.cut = nullptr;
      timer.cancel();
    }
  } disarm{timer, *state};
  const auto timeout = [] { return Failure(WsOpenFailure{true, {}}); };

  std::string host = endpoint.host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto [rec, results] = co_await state->resolver.async_resolve(host, std::to_string(endpoint.port), kTuple);
  if (state->timed_out) co_return timeout();
  if (rec) co_return failure(describe(rec));
  if (results.empty()) co_return failure("IO error: could not resolve to any address");

  if (!endpoint.tls) {
    auto conn = std::make_shared<Connection<PlainWs>>(ex, nullptr, ex);
    state->cut = [conn] { conn->abort(); };
    auto [cec, where] = co_await beast::get_lowest_layer(conn->ws).async_connect(results, kTuple);
    if (state->timed_out) co_return timeout();
    if (cec) co_return failure(describe(cec));
    co_return co_await upgrade(std::move(conn), endpoint, *state);
  }

  auto ctx = tls_context();
  if (!ctx) co_return failure(std::move(ctx.error()));
  auto conn = std::make_shared<Connection<TlsWs>>(ex, *ctx, ex, **ctx);
  SSL* native = conn->ws.next_layer().native_handle();
  error_code not_ip;
  asio::ip::make_address(host, not_ip);
  if (not_ip) {
    if (SSL_set_tlsext_host_name(native, host.c_str()) != 1 || SSL_set1_host(native, host.c_str()) != 1) {
      ERR_clear_error();
      co_return failure("TLS error: invalid server name " + host);
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str()) != 1) {
    ERR_clear_error();
    co_return failure("TLS error: invalid server address " + host);
  }
  state->cut = [conn] { conn->abort(); };
  auto [cec, where] = co_await beast::get_lowest_layer(conn->ws).async_connect(results, kTuple);
  if (state->timed_out) co_return timeout();
  if (cec) co_return failure(describe(cec));
  auto [hec] = co_await conn->ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
  if (state->timed_out) co_return timeout();
  if (hec) co_return failure(describe(hec));
  co_return co_await upgrade(std::move(conn), endpoint, *state);
}

}  // namespace

rt::Task<std::expected<WsOpened, WsOpenFailure>> open_websocket(WsEndpoint endpoint, Clock::duration deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(rt::Executor(strand), open_on_strand(std::move(endpoint), deadline),
                                    asio::use_awaitable);
}

}  // namespace tovik::voice
