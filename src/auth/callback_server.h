// The small loopback HTTP server that receives the browser's redirect at the end of a Google sign-in.
//
// It is blocking, as seen from its one user: `receive` waits (at most a given time) for the next request from any
// connection, `respond` answers it and returns once the answer has been written or has failed. Between those calls
// nothing runs; inside them the server's own event loop runs on the calling thread, accepting connections, reading
// requests and writing the answers given with `respond_in_background`. Connections are served concurrently (a
// browser may open several, some of which never send a request) and may carry several requests one after the other
// (keep-alive). Every connection has a short deadline for a request's head, another for its body, and a write
// deadline: one that sends nothing, or too slowly, is dropped, and so is one that does not speak HTTP; neither
// reaches the caller.
//
// At most `max_connections` are open at once. When that many are and another connection waits, the oldest of those
// that may give way is closed to make room for it: a connection still reading its request (it has sent no whole
// request since it was accepted or last answered) or writing an answer nobody waits for. So the listen backlog
// keeps draining whatever any local user holds open, and a browser's request gets through a flood of idle, slow or
// non-reading connections. Only while every open connection has a request waiting for the caller or an answer the
// caller waits on do new ones wait in the backlog. When the system has no descriptor to give (EMFILE, ENFILE), a
// connection that may give way is closed for the new one; when none may, accepting pauses for `accept_backoff`
// instead of retrying at once.
//
// Not thread-safe: one thread at a time (the sign-in runs it on one blocking-pool thread). Destroying the server
// closes the listener and every connection, so later requests to the port are refused by the system; answers given
// in the background and not yet written are dropped with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/api_client.h"
#include "core/result.h"

namespace tovik::auth {

namespace detail {
struct CallbackExchange;
}

// One request as received.
struct CallbackRequest {
  std::string method;
  std::string target;  // path and query, exactly as received
  HeaderList headers;  // in the order received
};

// One answer.
struct CallbackResponse {
  std::uint16_t status = 200;
  std::string content_type = "text/plain; charset=UTF-8";
  std::string body;
};

struct CallbackServerLimits {
  // How long a connection may take to deliver a request's head, counted from its accept, or for a kept-alive
  // connection from its previous answer (a browser sends its head at once).
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(2);
  // How long a connection may take to deliver a request's body, counted from the end of its head.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(2);
  // How long the writing of one answer may take.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  // Larger request heads and bodies drop the connection.
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 64 * 1024;
  // Connections open at once; a further one takes the place of the oldest that may give way, or waits in the listen
  // backlog (the system's largest) while none may.
  std::size_t max_connections = 4096;
  // How long accepting pauses after the system refused a descriptor for a new connection.
  std::chrono::steady_clock::duration accept_backoff = std::chrono::milliseconds(250);
  // For tests: called when a connection is ready to be accepted, before it is; a non-zero errno it returns stands
  // for the system's answer to that accept (the connection stays in the backlog).
  std::function<int()> accept_fault;
};

class CallbackServer {
 public:
  // A request waiting for its answer. Answer each one with respond(); one dropped unanswered leaves its
  // connection waiting until the server is destroyed.
  class Pending {
   public:
    const CallbackRequest& request() const;

   private:
    friend class CallbackServer;
    std::shared_ptr<detail::CallbackExchange> exchange_;
  };

  // Listens on host:port (port 0: a free port the system picks). Fails with the resolver's or the system's text.
  static Result<std::unique_ptr<CallbackServer>> bind(std::string_view host, std::uint16_t port,
                                                      CallbackServerLimits limits = {});
  // Listens on both loopback addresses, 127.0.0.1 and ::1, at one port (port 0: a free one the system picks): a
  // browser sent to http://localhost:<port>/ tries ::1 first. ::1 is left out only on a system without IPv6. Fails
  // when either address cannot be had; so no other program can hold the IPv6 loopback's port and take the browser
  // there.
  static Result<std::unique_ptr<CallbackServer>> bind_loopback(std::uint16_t port, CallbackServerLimits limits = {});
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  std::uint16_t port() const;

  // Waits up to `wait` for the next request. None: no request came in that time. Fails only when the listener
  // itself fails (not for a bad or silent connection).
  Result<std::optional<Pending>> receive(std::chrono::steady_clock::duration wait);

  // Sends the answer (with Content-Length; "Connection: close" when the client does not keep the connection) and
  // waits until it is written. Fails when the connection broke or the write deadline passed.
  Result<void> respond(Pending& pending, const CallbackResponse& response);

  // Gives the answer to its connection and returns at once: the connection writes it while the server runs (inside
  // later calls of `receive` and `respond`), then reads its next request. A peer that does not read its answers
  // holds nothing up: its connection is dropped at the write deadline, or sooner when its place is needed. Fails
  // only when the request has been answered already.
  Result<void> respond_in_background(Pending& pending, const CallbackResponse& response);

  struct Impl;  // the event loop and its connections (callback_server.cpp)

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  // Starts the accept loop of each listener the server has.
  static Result<std::unique_ptr<CallbackServer>> start(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::auth
