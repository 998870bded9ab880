#include "auth/callback_server.h"

#include <deque>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
  asio::steady_timer wake;
  bool written = false;  // the write has ended, well or not
  std::optional<std::string> write_error;
};

}  // namespace detail

using detail::CallbackExchange;

struct CallbackServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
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
};

namespace {

asio::awaitable<void> serve_connection(CallbackServer::Impl* server, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(server->limits.header_limit));
    parser.body_limit(server->limits.body_limit);
    stream.expires_after(server->limits.read_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    (void)read_bytes;
    if (read_error) co_return;  // closed, silent for too long, or not HTTP: the connection is dropped
    stream.expires_never();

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
    if (!exchange->answer) co_return;

    auto& answer = *exchange->answer;
    answer.version(version);
    answer.keep_alive(keep_alive);
    answer.prepare_payload();
    stream.expires_after(server->limits.write_timeout);
    auto [write_error, written_bytes] = co_await http::async_write(stream, answer, kNoThrow);
    (void)written_bytes;
    exchange->written = true;
    if (write_error) exchange->write_error = write_error.message();
    if (write_error || !keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_connections(CallbackServer::Impl* server) {
  for (;;) {
    auto [error, socket] = co_await server->acceptor.async_accept(kNoThrow);
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      // A client that gave up before it was accepted, or a passing shortage of descriptors, is not the
      // listener's failure.
      if (error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
          error == asio::error::no_buffer_space)
        continue;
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
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->arrived.clear();
  // The connections' coroutines are destroyed with the loop, closing their sockets.
}

Result<std::unique_ptr<CallbackServer>> CallbackServer::bind(std::string_view host, std::uint16_t port,
                                                             CallbackServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return fail("resolve {}:{}: {}", host, port, ec.message());
  if (found.empty()) return fail("resolve {}:{}: no address", host, port);
  const tcp::endpoint endpoint = found.begin()->endpoint();
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("bind {}: {}", endpoint.address().to_string() + ":" + std::to_string(port), ec.message());
  asio::co_spawn(impl->ioc, accept_connections(impl.get()), asio::detached);
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

std::uint16_t CallbackServer::port() const {
  beast::error_code ec;
  auto at = impl_->acceptor.local_endpoint(ec);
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

Result<void> CallbackServer::respond(Pending& pending, const CallbackResponse& response) {
  auto exchange = pending.exchange_;
  if (!exchange) return fail("no request to answer");
  if (exchange->answer) return fail("the request was answered already");
  http::response<http::string_body> answer;
  answer.result(response.status);
  answer.set(http::field::content_type, response.content_type);
  answer.body() = response.body;
  exchange->answer = std::move(answer);
  exchange->wake.cancel();
  // The write deadline bounds the write; the margin only covers the loop's own turns.
  const auto deadline = std::chrono::steady_clock::now() + impl_->limits.write_timeout + std::chrono::seconds(1);
  impl_->run_until(deadline, [&] { return exchange->written; });
  if (!exchange->written) return fail("the answer was not written in time");
  if (exchange->write_error) return fail("{}", *exchange->write_error);
  return {};
}

}  // namespace tovik::auth
