#include "acp/client.h"

#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "acp/json_rpc.h"
#include "acp/output_reader.h"
#include "core/log.h"
#include "platform/child_log.h"
#include "platform/env_overlay.h"
#include "state/environment.h"

namespace tovik::acp {

namespace asio = boost::asio;

AdapterInput::AdapterInput(rt::Executor ex, platform::UniqueFd stdin_fd) : stdin_(ex, stdin_fd.release()) {}

AdapterInput::~AdapterInput() {
  boost::system::error_code ignored;
  stdin_.close(ignored);
}

rt::Task<std::optional<AdapterInput::WriteFailure>> AdapterInput::write_line(std::string line) {
  const std::size_t body = line.empty() ? 0 : line.size() - 1;  // the line feed is the last byte
  auto guard = co_await lock_.lock();
  boost::system::error_code ec;
  const std::size_t written =
      co_await asio::async_write(stdin_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::nullopt;
  co_return WriteFailure{written < body ? WriteStage::body : WriteStage::newline, platform::os_error_text(ec.value())};
}

rt::Task<void> AdapterInput::drain_writes() { (void)co_await lock_.lock(); }

AcpClient::AcpClient(std::shared_ptr<AdapterInput> input, std::shared_ptr<PendingRequests> pending,
                     AcpClientOptions options, std::shared_ptr<EventProgress> event_progress,
                     rt::oneshot::Sender<bool> released)
    : pending_(std::move(pending)),
      input_(std::move(input)),
      options_(options),
      event_progress_(std::move(event_progress)),
      released_(std::move(released)) {}

AcpClient::~AcpClient() {
  input_.reset();
  released_.reset();
}

platform::Command adapter_command(const children::PythonLocation& location) {
  platform::Command cmd(location.python);
  cmd.args({"-X", "utf8", "-u", "-m", "acp_adapter.entry"});
  cmd.current_dir(location.vantor_core_dir);
  const std::string core = location.vantor_core_dir.string();
  if (auto inherited = cmd.env_value("PYTHONPATH")) {
    cmd.env("PYTHONPATH", core + ":" + *inherited);
  } else {
    cmd.env("PYTHONPATH", core);
  }
  cmd.env("PYTHONUNBUFFERED", "1");
  cmd.env("PYTHONIOENCODING", "utf-8");
  cmd.env_remove("VANTOR_AUTO_VISIBLE_BROWSER");
  cmd.env("VANTOR_TOVIK_API_BASE_URL", state::api_base_url());
  if (auto auth = state::startup_auth_store_path()) cmd.env("VANTOR_TOVIK_AUTH_STORE_PATH", auth->string());
  children::apply_child_env(cmd);
  return cmd;
}

rt::Task<Result<SpawnedAdapter>> spawn_acp_adapter(children::PythonLocation location, AcpClientOptions options) {
  log::log_runtime_layout(location.vantor_core_dir, location.python);
  std::string program = location.python.string();
  platform::Command command = adapter_command(location);
  co_return co_await spawn_acp_adapter(std::move(command), std::move(program), options);
}

rt::Task<Result<SpawnedAdapter>> spawn_acp_adapter(platform::Command command, std::string program_text,
                                                   AcpClientOptions options) {
  command.stdin_stream(platform::Stdio::piped());
  command.stdout_stream(platform::Stdio::piped());
  command.stderr_stream(platform::Stdio::file_or_inherit(log::child_stderr_from_log("acp")));
  // So that an adapter that will not end, and whatever it started, can be ended together.
  command.own_process_group();
  auto child = CO_TRY_CTX(platform::spawn(std::move(command)), fmt::format("failed to spawn {}", program_text));
  platform::UniqueFd in = child.take_stdin();
  if (!in) co_return fail("child stdin missing");
  platform::UniqueFd out = child.take_stdout();
  if (!out) co_return fail("child stdout missing");

  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingRequests>();
  auto input = std::make_shared<AdapterInput>(ex, std::move(in));
  auto [tx, rx] = rt::mpsc::unbounded<AcpEvent>();
  auto progress = std::make_shared<EventProgress>();
  auto [released_tx, released_rx] = rt::oneshot::channel<bool>();
  rt::spawn(ex, acp_stdout_reader(std::move(out), pending, tx, progress, input));
  rt::spawn(ex, acp_exit_watcher(std::move(child), tx, std::move(released_rx), options));
  { auto dropped = std::move(tx); }  // the channel closes once both tasks have ended

  auto client = std::make_shared<AcpClient>(std::move(input), std::move(pending), options, std::move(progress),
                                            std::move(released_tx));
  co_return SpawnedAdapter{std::move(client), std::move(rx)};
}

rt::Task<Result<nlohmann::json>> send_request_value(std::shared_ptr<AcpClient> client, std::string method,
                                                    nlohmann::ordered_json params) {
  const std::uint64_t id = client->take_id();
  auto line = CO_TRY_CTX(request_line(id, method, params), "serialize request");

  const bool without_limit = method == kPromptMethod;
  auto reply = co_await client->pending()->insert(id);
  log::debug(kClientLogTarget, "ACP send_request: dispatching JSON-RPC request", {{"method", method}, {"id", id}});

  if (auto failure = co_await client->write_line(std::move(line))) {
    Error error(std::move(failure->os_error));
    // A pipe has no buffer of ours to flush, so a failure is always in the body or the line feed.
    co_return std::unexpected(std::move(error).context(
        failure->stage == AcpClient::WriteStage::body ? "write request body" : "write newline"));
  }
  log::debug(kClientLogTarget, "ACP send_request: request written, awaiting response",
             {{"method", method}, {"id", id}});

  std::optional<AcpReply> answer;
  if (without_limit) {
    answer = co_await reply.recv();
  } else {
    auto waited = co_await rt::with_timeout(reply.recv(), client->options().request_timeout);
    if (!waited) {
      log::warn(kClientLogTarget, "ACP send_request: timed out after 180s waiting for response",
                {{"method", method}, {"id", id}});
      co_return fail(std::string(kRequestTimedOut));
    }
    answer = std::move(*waited);
  }
  if (!answer) {
    log::warn(kClientLogTarget, "ACP send_request: response channel dropped", {{"method", method}, {"id", id}});
    co_return fail(std::string(kResponseChannelDropped));
  }
  if (!*answer) {
    log::warn(kClientLogTarget, "ACP send_request: adapter returned error",
              {{"method", method}, {"id", id}, {"error", answer->error().message()}});
    co_return std::unexpected(std::move(answer->error()));
  }
  log::debug(kClientLogTarget, "ACP send_request: response received", {{"method", method}, {"id", id}});
  co_return std::move(**answer);
}

rt::Task<Result<void>> send_notification(std::shared_ptr<AcpClient> client, std::string method,
                                         nlohmann::ordered_json params) {
  auto line = CO_TRY_CTX(notification_line(method, params), "serialize notification");
  if (auto failure = co_await client->write_line(std::move(line))) co_return fail(std::move(failure->os_error));
  co_return Result<void>();
}

rt::Task<void> acp_client_shutdown(std::shared_ptr<AcpClient> client) { co_await client->drain_writes(); }

}  // namespace tovik::acp
