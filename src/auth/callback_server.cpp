#include "auth/callback_server.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tovik::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}  // namespace

namespace detail {

// One request and, once given, its answer. The connection's coroutine waits on `wake` until the answer is there
// (or the server closes), writes it and records the outcome.
struct CallbackExchange {
  explicit CallbackExchange(asio::any_io_executor ex) : wake(std::move(ex)) {}
  CallbackRequest request;
  std::optional<http::response<http::string_body>> answer;
  bool in_background = false;  // nobody waits for the write
  asio::steady_timer wake;
  bool written = false;  // the write has ended, well or not
  std::optional<std::string> write_error;
};

}  // namespace detail

using detail::CallbackExchange;

namespace {
struct Connection;
}

namespace detail {

// One listening address with its own accept loop. Each has timers of its own: a timer's new expiry cancels the
// waits already on it, which must not end another loop's wait.
struct CallbackListener {
  explicit CallbackListener(asio::io_context& ioc) : acceptor(ioc), room_made(ioc), accept_pause(ioc) {}
  tcp::acceptor acceptor;
  // Cancelled, while the loop waits for room, when a connection ends or may give way.
  asio::steady_timer room_made;
  bool waiting_for_room = false;
  asio::steady_timer accept_pause;
};

}  // namespace detail

using detail::CallbackListener;

struct CallbackServer::Impl {
  // Declared ahead of the loop so that they outlive it: the connections' coroutines, destroyed with the loop,
  // give their place back on the way out.
  std::size_t open_connections = 0;
  // The open connections that may give way to a new one, the one that has waited longest first.
  std::list<Connection*> may_give_way;
  bool closing = false;
  asio::io_context ioc{1};
  std::list<CallbackListener> listeners;
  CallbackServerLimits limits;
  std::deque<std::shared_ptr<CallbackExchange>> arrived;
  std::optional<std::string> listener_error;

  // Runs the loop on this thread until done() holds or the deadline passes.
  template <typename Done>
  void run_until(std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_until(deadline);
    }
  }

  void room_changed() {
    for (auto& listener : listeners) {
      if (!listener.waiting_for_room) continue;
      listener.waiting_for_room = false;
      listener.room_made.cancel();
    }
  }

  // Closes the connection that has waited longest among those that may give way. False when none may.
  bool make_room();
};

namespace {

// One accepted connection: its stream, its place in the server's count and in the line of those that may give way.
// Owned by its coroutine; closing its stream from outside ends the coroutine at its next step.
struct Connection {
  Connection(CallbackServer::Impl* server, tcp::socket socket) : server(server), stream(std::move(socket)) {
    ++server->open_connections;
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Joins the end of the line of connections that may give way (leaving its place in it, if it had one).
  void may_give_way() {
    if (server->closing || !open) return;
    must_stay();
    place = server->may_give_way.insert(server->may_give_way.end(), this);
    in_line = true;
    server->room_changed();
  }

  void must_stay() {
    if (server->closing || !in_line) return;
    server->may_give_way.erase(place);
    in_line = false;
  }

  // Closes the stream (its pending operations end with an error) and gives the connection's place back.
  void close() {
    if (!open) return;
    open = false;
    if (server->closing) return;
    must_stay();
    stream.close();
    --server->open_connections;
    server->room_changed();
  }

  CallbackServer::Impl* server;
  beast::tcp_stream stream;
  bool open = true;
  bool in_line = false;
  std::list<Connection*>::iterator place;
};

}  // namespace

bool CallbackServer::Impl::make_room() {
  if (may_give_way.empty()) return false;
  Connection* oldest = may_give_way.front();
  oldest->close();
  return true;
}

namespace {

asio::awaitable<void> serve_connection(CallbackServer::Impl* server, tcp::socket socket) {
  Connection connection(server, std::move(socket));
  auto& stream = connection.stream;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(server->limits.header_limit));
    parser.body_limit(server->limits.body_limit);
    // Closed, silent for too long, or not HTTP: the connection is dropped. Until a whole request is in, it may
    // give way to a new connection.
    connection.may_give_way();
    stream.expires_after(server->limits.head_timeout);
    auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    (void)head_bytes;
    if (head_error || !connection.open) co_return;
    if (!parser.is_done()) {
      stream.expires_after(server->limits.body_timeout);
      auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      (void)read_bytes;
      if (read_error || !connection.open) co_return;
    }
    stream.expires_never();
    connection.must_stay();

    const auto& req = parser.get();
    auto exchange = std::make_shared<CallbackExchange>(server->ioc.get_executor());
    exchange->request.method = std::string(req.method_string());
    exchange->request.target = std::string(req.target());
    for (const auto& field : req) exchange->request.headers.emplace_back(field.name_string(), field.value());
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();

    exchange->wake.expires_at(std::chrono::steady_clock::time_point::max());
    server->arrived.push_back(exchange);
    (void)co_await exchange->wake.async_wait(kNoThrow);
    if (!exchange->answer || !connection.open) co_return;

    auto& answer = *exchange->answer;
    answer.version(version);
    answer.keep_alive(keep_alive);
    answer.prepare_payload();
    // An answer nobody waits for may be given up for a new connection's sake.
    if (exchange->in_background) connection.may_give_way();
    stream.expires_after(server->limits.write_timeout);
    auto [write_error, written_bytes] = co_await http::async_write(stream, answer, kNoThrow);
    (void)written_bytes;
    exchange->written = true;
    if (write_error) exchange->write_error = write_error.message();
    if (write_error || !keep_alive || !connection.open) co_return;
  }
}

// A shortage of descriptors or kernel memory passes; retrying at once would only spin on the waiting connection.
bool short_of_resources(const beast::error_code& error) {
  if (error.category() != beast::system_category()) return false;
  const int code = error.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

asio::awaitable<void> accept_connections(CallbackServer::Impl* server, CallbackListener* listener) {
  auto& acceptor = listener->acceptor;
  for (;;) {
    auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
    if (wait_error == asio::error::operation_aborted) co_return;
    beast::error_code error = wait_error;
    if (!error && server->open_connections >= server->limits.max_connections && !server->make_room()) {
      // Every open connection has a request for the caller or an answer the caller waits on: the new one waits in
      // the backlog until one of them ends or may give way.
      listener->waiting_for_room = true;
      listener->room_made.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await listener->room_made.async_wait(kNoThrow);
      listener->waiting_for_room = false;
      if (server->closing || !acceptor.is_open()) co_return;
      continue;
    }
    tcp::socket socket(server->ioc);
    if (!error) {
      const int fault = server->limits.accept_fault ? server->limits.accept_fault() : 0;
      if (fault != 0) error = beast::error_code(fault, beast::system_category());
      else acceptor.accept(socket, error);
    }
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      // Another waiter took the connection, or the client gave up before it was accepted.
      if (error == asio::error::would_block || error == asio::error::try_again ||
          error == asio::error::connection_aborted)
        continue;
      if (short_of_resources(error)) {
        // A connection that may give way frees a descriptor for the new one; without one, wait for the system.
        if (server->make_room()) continue;
        listener->accept_pause.expires_after(server->limits.accept_backoff);
        auto [pause_error] = co_await listener->accept_pause.async_wait(kNoThrow);
        if (pause_error == asio::error::operation_aborted) co_return;
        continue;
      }
      server->listener_error = error.message();
      co_return;
    }
    asio::co_spawn(server->ioc, serve_connection(server, std::move(socket)), asio::detached);
  }
}

}  // namespace

const CallbackRequest& CallbackServer::Pending::request() const { return exchange_->request; }

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() {
  impl_->closing = true;
  beast::error_code ignored;
  for (auto& listener : impl_->listeners) listener.acceptor.close(ignored);
  impl_->arrived.clear();
  // The connections' coroutines are destroyed with the loop, closing their sockets.
}

namespace {

// Listens on endpoint with a listener of its own; the system's text when it cannot.
Result<void> listen_on(CallbackServer::Impl& impl, const tcp::endpoint& endpoint, beast::error_code& ec) {
  auto& listener = impl.listeners.emplace_back(impl.ioc);
  auto& acceptor = listener.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Accepting only after the listener reported a waiting connection, which may be gone by then.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    const auto address =
        endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]" : endpoint.address().to_string();
    impl.listeners.pop_back();
    return fail("bind {}:{}: {}", address, endpoint.port(), ec.message());
  }
  return {};
}

std::unique_ptr<CallbackServer::Impl> new_impl(const CallbackServerLimits& limits) {
  auto impl = std::make_unique<CallbackServer::Impl>();
  impl->limits = limits;
  return impl;
}

}  // namespace

Result<std::unique_ptr<CallbackServer>> CallbackServer::bind(std::string_view host, std::uint16_t port,
                                                             CallbackServerLimits limits) {
  auto impl = new_impl(limits);
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return fail("resolve {}:{}: {}", host, port, ec.message());
  if (found.empty()) return fail("resolve {}:{}: no address", host, port);
  TRY(listen_on(*impl, found.begin()->endpoint(), ec));
  return start(std::move(impl));
}

Result<std::unique_ptr<CallbackServer>> CallbackServer::bind_loopback(std::uint16_t port, CallbackServerLimits limits) {
  // With port 0 the system picks the IPv4 port, which another program may hold on the IPv6 loopback: a few tries.
  constexpr int kTries = 8;
  for (int attempt = 1;; ++attempt) {
    auto impl = new_impl(limits);
    beast::error_code ec;
    TRY(listen_on(*impl, tcp::endpoint(asio::ip::address_v4::loopback(), port), ec));
    const std::uint16_t bound_port = impl->listeners.front().acceptor.local_endpoint(ec).port();
    if (ec) return fail("bind 127.0.0.1:{}: {}", port, ec.message());
    auto v6 = listen_on(*impl, tcp::endpoint(asio::ip::address_v6::loopback(), bound_port), ec);
    // A system without IPv6 has no such loopback, and no browser reaches the server through it.
    const bool no_ipv6 = ec == asio::error::address_family_not_supported ||
                         ec == beast::error_code(EADDRNOTAVAIL, beast::system_category());
    if (v6 || no_ipv6) return start(std::move(impl));
    if (port != 0 || ec != asio::error::address_in_use || attempt == kTries) return std::unexpected(v6.error());
  }
}

Result<std::unique_ptr<CallbackServer>> CallbackServer::start(std::unique_ptr<Impl> impl) {
  for (auto& listener : impl->listeners)
    asio::co_spawn(impl->ioc, accept_connections(impl.get(), &listener), asio::detached);
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

std::uint16_t CallbackServer::port() const {
  beast::error_code ec;
  auto at = impl_->listeners.front().acceptor.local_endpoint(ec);
  return ec ? 0 : at.port();
}

Result<std::optional<CallbackServer::Pending>> CallbackServer::receive(std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  impl_->run_until(deadline, [this] { return !impl_->arrived.empty() || impl_->listener_error.has_value(); });
  if (!impl_->arrived.empty()) {
    Pending pending;
    pending.exchange_ = std::move(impl_->arrived.front());
    impl_->arrived.pop_front();
    return std::optional<Pending>(std::move(pending));
  }
  if (impl_->listener_error) return fail("{}", *impl_->listener_error);
  return std::optional<Pending>();
}

namespace {

// Hands the answer to the connection's coroutine. Fails when there is no request or it has its answer already.
Result<std::shared_ptr<CallbackExchange>> give_answer(const std::shared_ptr<CallbackExchange>& exchange,
                                                      const CallbackResponse& response, bool in_background) {
  if (!exchange) return fail("no request to answer");
  if (exchange->answer) return fail("the request was answered already");
  http::response<http::string_body> answer;
  answer.result(response.status);
  answer.set(http::field::content_type, response.content_type);
  answer.body() = response.body;
  exchange->answer = std::move(answer);
  exchange->in_background = in_background;
  exchange->wake.cancel();
  return exchange;
}

}  // namespace

Result<void> CallbackServer::respond(Pending& pending, const CallbackResponse& response) {
  auto exchange = TRY(give_answer(pending.exchange_, response, false));
  // The write deadline bounds the write; the margin only covers the loop's own turns.
  const auto deadline = std::chrono::steady_clock::now() + impl_->limits.write_timeout + std::chrono::seconds(1);
  impl_->run_until(deadline, [&] { return exchange->written; });
  if (!exchange->written) return fail("the answer was not written in time");
  if (exchange->write_error) return fail("{}", *exchange->write_error);
  return {};
}

Result<void> CallbackServer::respond_in_background(Pending& pending, const CallbackResponse& response) {
  auto given = give_answer(pending.exchange_, response, true);
  if (!given) return std::unexpected(given.error());
  return {};
}

}  // namespace tovik::auth
