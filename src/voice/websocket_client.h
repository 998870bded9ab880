// The client side of one WebSocket connection, plain or over TLS, behind a small interface (the one translation
// unit that knows Boost.Beast and OpenSSL is websocket_client.cpp).
//
// Threading: a connection lives on a strand of its own (executor()); every member is called from a coroutine on
// that strand. One send and one read may be in progress at the same time; close may run while a read waits.
// Pings of the peer are answered by the client itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"

namespace tovik::voice {

using Clock = std::chrono::steady_clock;

// Where to connect and what to send in the opening handshake.
struct WsEndpoint {
  bool tls = false;
  std::string host;  // as in the URL: a name, dotted IPv4 or [IPv6]
  std::uint16_t port = 80;
  bool default_port = true;  // the Host header then carries no port
  std::string target;        // path and query
  // Set once each, replacing a header of the same name, sent with the name as written here.
  std::vector<std::pair<std::string, std::string>> headers;
};

// One message of the peer, as the session sees it.
struct WsMessage {
  enum class Kind {
    text,
    binary,
    close,  // the peer's Close frame (the client has answered it)
    end,    // the connection ended without a Close frame
    error,  // the read failed: description
  };
  Kind kind = Kind::end;
  std::string data;  // text or binary payload, or the error's description
};

struct WsSendResult {
  enum class End { sent, failed, deadline };
  End end = End::sent;
  std::string description;  // failed: the client's description
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The strand every call is made on.
  virtual rt::Executor executor() const = 0;
  // One masked text frame, flushed. At the deadline (when given) the connection is cut and deadline answered. Sent
  // once the whole message is handed to the socket, even when a read has met the connection's end meanwhile.
  virtual rt::Task<WsSendResult> send_text(std::string text, std::optional<Clock::time_point> deadline) = 0;
  // The next message of the peer.
  virtual rt::Task<WsMessage> read() = 0;
  // A Close frame without status code, then the peer's answer, for at most limit; the outcome is not reported.
  virtual rt::Task<void> close(Clock::duration limit) = 0;
  // Cuts the connection at once: a send or read in progress ends with an error.
  virtual void abort() = 0;
};

struct WsOpened {
  std::shared_ptr<WsConnection> connection;
  std::string status;  // the upgrade answer's status code and reason: "101 Switching Protocols"
};
struct WsOpenFailure {
  bool timed_out = false;
  std::string description;  // the client's description (not timed out)
};

// Resolves, connects (the addresses one after the other), runs TLS for tls (the system's root certificates,
// loaded anew: $SSL_CERT_FILE, else OpenSSL's default file; the peer verified against the host name or IP
// address, which also goes out as the server name) and the upgrade, all within deadline. Nothing stays open on
// failure.
rt::Task<std::expected<WsOpened, WsOpenFailure>> open_websocket(WsEndpoint endpoint, Clock::duration deadline);

}  // namespace tovik::voice
