#include "acp/client.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "acp/json_rpc.h"
#include "acp/output_reader.h"
#include "children/job_object.h"
#include "core/log.h"
#include "platform/child_log.h"
#include "platform/env_overlay.h"
#include "platform/process_lookup.h"
#include "state/environment.h"

namespace tovik::acp {

namespace asio = boost::asio;

AdapterInput::AdapterInput(rt::Executor ex, platform::UniqueFd stdin_fd, rt::Duration write_timeout)
    : strand_(asio::make_strand(ex)), stdin_(strand_, stdin_fd.release()), write_timeout_(write_timeout) {}

AdapterInput::~AdapterInput() {
  boost::system::error_code ignored;
  stdin_.close(ignored);
}

rt::Task<std::optional<AdapterInput::WriteFailure>> AdapterInput::write_line(std::string line) {
  auto guard = co_await lock_.lock();
  // The write is not cancelled with its caller: a line cut in the middle would leave the adapter half a line that
  // nothing may follow, and the write ends on its own (written, timed out, or the input closed). Nor may the
  // caller's cancellation reach the strand: it would be delivered there after the write had finished and its
  // cancellation state was gone.
  co_return co_await asio::co_spawn(strand_, write_on_strand(std::move(line)),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

namespace {
// One write's watch: the timer ends the write only while it is still the write in progress.
struct WriteWatch {
  bool done = false;
  bool timed_out = false;
};
}  // namespace

rt::Task<std::optional<AdapterInput::WriteFailure>> AdapterInput::write_on_strand(std::string line) {
  const std::size_t body = line.empty() ? 0 : line.size() - 1;  // the line feed is the last byte
  if (!stdin_.is_open()) co_return WriteFailure{WriteStage::body, platform::os_error_text(EBADF), closed_for_};
  auto watch = std::make_shared<WriteWatch>();
  asio::steady_timer timer(strand_, write_timeout_);
  timer.async_wait([self = shared_from_this(), watch](boost::system::error_code ec) {
    if (ec || watch->done) return;
    watch->timed_out = true;
    boost::system::error_code ignored;
    self->stdin_.cancel(ignored);
  });
  boost::system::error_code ec;
  const std::size_t written =
      co_await asio::async_write(stdin_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  watch->done = true;
  timer.cancel();
  if (!ec) co_return std::nullopt;
  WriteFailure failure{written < body ? WriteStage::body : WriteStage::newline, platform::os_error_text(ec.value()),
                       std::nullopt};
  if (watch->timed_out) {
    log::warn(kClientLogTarget, "ACP adapter did not take a line in time",
              {{"written", written}, {"size", line.size()}});
    failure.reason = std::string(kAgentStoppedReading);
    // What went out cannot be taken back: nothing may follow it as a line of its own.
    if (written > 0) {
      closed_for_ = failure.reason;
      boost::system::error_code ignored;
      stdin_.close(ignored);
    }
  }
  co_return failure;
}

void AdapterInput::close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->stdin_.cancel(ignored);
    self->stdin_.close(ignored);
  });
}

void Latch::open() {
  std::vector<rt::oneshot::Sender<bool>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (open_) return;
    open_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w.send(true);
}

bool Latch::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

rt::Task<void> Latch::wait() {
  std::optional<rt::oneshot::Receiver<bool>> opened;
  {
    std::lock_guard lock(mutex_);
    if (open_) co_return;
    auto [tx, rx] = rt::oneshot::channel<bool>();
    waiters_.push_back(std::move(tx));
    opened.emplace(std::move(rx));
  }
  (void)co_await opened->recv();
}

AdapterLife::AdapterLife(std::shared_ptr<platform::Child> child, std::weak_ptr<AdapterInput> input,
                         std::shared_ptr<PendingRequests> pending, AcpClientOptions options)
    : child_(std::move(child)),
      pid_(child_->id()),
      input_(std::move(input)),
      pending_(std::move(pending)),
      options_(options) {}

rt::Task<bool> AdapterLife::exits_within(rt::Duration d) {
  if (exited_.is_open()) co_return true;
  co_return co_await rt::with_timeout(exited_.wait(), d);
}

rt::Task<bool> AdapterLife::group_gone_within(rt::Duration d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  if (!co_await exits_within(d)) co_return false;
  // The leader is not reaped yet, so no other group can have its id. Its members give no signal when they go:
  // they are looked for again at short intervals, only in this rare case.
  while (platform::group_has_running_members(pid_)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

rt::Task<void> AdapterLife::end_process(std::string sentence) {
  co_await pending_->close(std::move(sentence));
  if (auto input = input_.lock()) input->close();
  const bool exited = co_await exits_within(options_.terminate_after);
  if (!exited || platform::group_has_running_members(pid_)) {
    log::warn(kClientLogTarget,
              exited ? "ACP adapter exited but processes it started still run; terminating them"
                     : "ACP adapter still running after its input closed; terminating",
              {{"pid", pid_}});
    if (auto sent = child_->terminate(); !sent)
      log::warn(kClientLogTarget, "ACP adapter terminate failed", {{"err", sent.error().text()}});
    if (!co_await group_gone_within(options_.kill_after)) {
      log::warn(kClientLogTarget, "ACP adapter ignored SIGTERM; killing", {{"pid", pid_}});
      if (auto sent = child_->kill(); !sent)
        log::warn(kClientLogTarget, "ACP adapter kill failed", {{"err", sent.error().text()}});
      // SIGKILL cannot be ignored; a process stuck in the kernel is left to the spawner to reap.
      (void)co_await exits_within(options_.kill_after);
    }
  }
  if (exited_.is_open()) (void)child_->try_wait();
}

AcpClient::AcpClient(std::shared_ptr<AdapterInput> input, std::shared_ptr<AdapterLife> life, AcpClientOptions options,
                     std::shared_ptr<EventProgress> event_progress)
    : input_(std::move(input)), life_(std::move(life)), options_(options), event_progress_(std::move(event_progress)) {}

AcpClient::~AcpClient() { input_->close(); }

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

namespace {

// The file an open descriptor writes to, and its present size; none when either cannot be found.
std::optional<std::pair<std::filesystem::path, std::uint64_t>> file_and_end_of(int fd) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::make_pair(std::move(path), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

rt::Task<Result<SpawnedAdapter>> spawn_acp_adapter(platform::Command command, std::string program_text,
                                                   AcpClientOptions options) {
  command.stdin_stream(platform::Stdio::piped());
  command.stdout_stream(platform::Stdio::piped());
  auto stderr_file = log::child_stderr_from_log("acp");
  // Where this adapter's part of its log begins, so that its last error line can be told when it ends.
  std::optional<std::pair<std::filesystem::path, std::uint64_t>> stderr_log;
  if (stderr_file) stderr_log = file_and_end_of(stderr_file->get());
  command.stderr_stream(platform::Stdio::file_or_inherit(std::move(stderr_file)));
  // So that an adapter that will not end, and whatever it started, can be ended together: by its end, or by the
  // job's keeper when the application goes without one (killed, crashed).
  children::prepare_for_job(command);
  auto child = CO_TRY_CTX(platform::spawn(std::move(command)), fmt::format("failed to spawn {}", program_text));
  platform::UniqueFd in = child.take_stdin();
  if (!in) co_return fail("child stdin missing");
  platform::UniqueFd out = child.take_stdout();
  if (!out) co_return fail("child stdout missing");

  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingRequests>();
  auto input = std::make_shared<AdapterInput>(ex, std::move(in), options.write_timeout);
  auto life =
      std::make_shared<AdapterLife>(std::make_shared<platform::Child>(std::move(child)), input, pending, options);
  auto [tx, rx] = rt::mpsc::unbounded<AcpEvent>();
  auto progress = std::make_shared<EventProgress>();
  auto [reader_end, watcher_end] = end_watches(std::make_shared<AdapterEnd>(std::move(stderr_log)));
  rt::spawn(ex,
            acp_stdout_reader(std::move(out), pending, tx, progress, input, std::move(reader_end), options.end_grace));
  rt::spawn(ex, acp_exit_watcher(life, tx, options, std::move(watcher_end)));
  { auto dropped = std::move(tx); }  // the channel closes once both tasks have ended

  auto client = std::make_shared<AcpClient>(std::move(input), std::move(life), options, std::move(progress));
  co_return SpawnedAdapter{std::move(client), std::move(rx)};
}

namespace {

// Why no answer can come: the reason the adapter ended or was stopped for, when one was given.
std::string ended_reason(const AcpClient& client) {
  std::string reason = client.pending()->reason();
  return reason.empty() ? std::string(kResponseChannelDropped) : reason;
}

// The sentence a failed write answers in place of its OS error: why the adapter ended or was stopped, or why the
// line was not taken; none for a plain OS failure.
std::optional<std::string> write_failure_sentence(const AcpClient& client, AcpClient::WriteFailure& failure) {
  if (client.pending()->closed()) return ended_reason(client);
  return std::move(failure.reason);
}

}  // namespace

rt::Task<Result<nlohmann::json>> send_request_value(std::shared_ptr<AcpClient> client, std::string method,
                                                    nlohmann::ordered_json params) {
  const std::uint64_t id = client->take_id();
  auto line = CO_TRY_CTX(request_line(id, method, params), "serialize request");

  const bool without_limit = method == kPromptMethod;
  auto reply = co_await client->pending()->insert(id);
  // An adapter that has ended or was stopped is not written to: the request ends for the same reason.
  if (client->pending()->closed()) co_return fail(ended_reason(*client));
  log::debug(kClientLogTarget, "ACP send_request: dispatching JSON-RPC request", {{"method", method}, {"id", id}});

  if (auto failure = co_await client->write_line(std::move(line))) {
    // No answer will come for a request that did not go out: its slot goes now, not with the client.
    (void)co_await client->pending()->take(id);
    if (auto sentence = write_failure_sentence(*client, *failure)) co_return fail(std::move(*sentence));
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
      (void)co_await client->pending()->take(id);  // a late answer finds no slot (and is logged as unknown)
      log::warn(kClientLogTarget, "ACP send_request: timed out after 180s waiting for response",
                {{"method", method}, {"id", id}});
      co_return fail(std::string(kRequestTimedOut));
    }
    answer = std::move(*waited);
  }
  if (!answer) {
    log::warn(kClientLogTarget, "ACP send_request: response channel dropped", {{"method", method}, {"id", id}});
    co_return fail(ended_reason(*client));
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
  if (client->pending()->closed()) co_return fail(ended_reason(*client));
  if (auto failure = co_await client->write_line(std::move(line))) {
    auto sentence = write_failure_sentence(*client, *failure);
    co_return fail(std::move(sentence ? *sentence : failure->os_error));
  }
  co_return Result<void>();
}

}  // namespace tovik::acp
