// The application's side of the agent's ACP adapter: the adapter child, its client handle and the two ways to
// talk to it (a request that waits for its answer, a notification that does not).
//
// An AcpClient is shared by reference count (the client slot, a start in progress, every command using it). It
// owns the write end of the adapter's standard input: when the last holder lets go, the input closes and the
// adapter ends at the end of its input. It does not hold the child process (the exit watcher does), so nothing
// that holds a client can end the adapter. Safe from every thread of the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "acp/events.h"
#include "acp/pending_requests.h"
#include "children/child_env.h"
#include "core/async_mutex.h"
#include "core/channel.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tovik::acp {

inline constexpr std::string_view kClientLogTarget = "vantor_tovik_lib::acp::client";
// The one method whose request waits for its answer without a time limit.
inline constexpr std::string_view kPromptMethod = "session/prompt";
inline constexpr std::string_view kRequestTimedOut = "request timed out after 180s";
inline constexpr std::string_view kResponseChannelDropped = "response channel dropped";

struct AcpClientOptions {
  // How long a request other than "session/prompt" waits for its answer, counted from the end of its write.
  rt::Duration request_timeout = std::chrono::seconds(180);
  // How long an adapter may run on after its client was let go (its input closed) before it gets SIGTERM, and how
  // long after that before it gets SIGKILL. Both go to its whole process group.
  rt::Duration terminate_after = std::chrono::seconds(5);
  rt::Duration kill_after = std::chrono::seconds(2);
};

// The write end of the adapter's standard input behind a fair lock: every line to the adapter, our requests and
// notifications as well as the answers to its own requests, goes through write_line, so lines never interleave.
// Held by the client; the output reader refers to it without holding it. Closed when the last holder lets go.
class AdapterInput {
 public:
  AdapterInput(rt::Executor ex, platform::UniqueFd stdin_fd);
  ~AdapterInput();
  AdapterInput(const AdapterInput&) = delete;
  AdapterInput& operator=(const AdapterInput&) = delete;

  // Where one line write failed: in its body (the line without its line feed) or in the line feed.
  enum class WriteStage { body, newline };
  struct WriteFailure {
    WriteStage stage;
    std::string os_error;
  };
  // Writes one whole line (ending in "\n") under the lock, which is fair: lines go out in the order their writers
  // asked for the lock. None on success.
  rt::Task<std::optional<WriteFailure>> write_line(std::string line);
  // Waits until the writes queued before it are done.
  rt::Task<void> drain_writes();

 private:
  rt::AsyncMutex lock_;
  boost::asio::posix::stream_descriptor stdin_;
};

class AcpClient {
 public:
  // released is dropped when the client goes: it tells the exit watcher that the adapter's input has closed.
  AcpClient(std::shared_ptr<AdapterInput> input, std::shared_ptr<PendingRequests> pending, AcpClientOptions options,
            std::shared_ptr<EventProgress> event_progress, rt::oneshot::Sender<bool> released);
  // Lets the adapter's input go (it closes unless an answer to the adapter is being written this very moment) and
  // tells the exit watcher.
  ~AcpClient();
  AcpClient(const AcpClient&) = delete;
  AcpClient& operator=(const AcpClient&) = delete;

  // The id of the next request, taken with one atomic step; the first is 1.
  std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  const std::shared_ptr<PendingRequests>& pending() const { return pending_; }
  const AcpClientOptions& options() const { return options_; }
  // Shared with the output reader and the event pump.
  const std::shared_ptr<EventProgress>& event_progress() const { return event_progress_; }

  using WriteStage = AdapterInput::WriteStage;
  using WriteFailure = AdapterInput::WriteFailure;
  // One whole line through the adapter's input (see AdapterInput::write_line).
  rt::Task<std::optional<WriteFailure>> write_line(std::string line) { return input_->write_line(std::move(line)); }
  // Waits until the writes queued before it are done.
  rt::Task<void> drain_writes() { return input_->drain_writes(); }

 private:
  std::shared_ptr<PendingRequests> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  std::shared_ptr<AdapterInput> input_;
  AcpClientOptions options_;
  std::shared_ptr<EventProgress> event_progress_;
  std::optional<rt::oneshot::Sender<bool>> released_;
};

// A started adapter: its client (one reference) and the receiving end of its event channel.
struct SpawnedAdapter {
  std::shared_ptr<AcpClient> client;
  rt::mpsc::Receiver<AcpEvent> events;
};

// The adapter's command: `python -X utf8 -u -m acp_adapter.entry` in the agent core folder, with the
// application's environment plus "PYTHONPATH" (the core folder, then ":" and the inherited value when there is
// one), "PYTHONUNBUFFERED" = "1", "PYTHONIOENCODING" = "utf-8", without "VANTOR_AUTO_VISIBLE_BROWSER", with
// "VANTOR_TOVIK_API_BASE_URL" and (when it resolves) "VANTOR_TOVIK_AUTH_STORE_PATH", then the variables common to
// every Python child. No proxy variables. Input and output piped, standard error into the child log "acp".
platform::Command adapter_command(const children::PythonLocation& location);

// Starts the adapter and its output reader and exit watcher on the caller's executor. The child leads a process
// group of its own; it is neither in the job nor recorded nor killed when dropped, but once its client has gone it
// must end by itself within options.terminate_after (see acp_exit_watcher). Fails with "failed to spawn {python}"
// (the OS error as cause).
rt::Task<Result<SpawnedAdapter>> spawn_acp_adapter(children::PythonLocation location, AcpClientOptions options = {});
// The same for a prepared command (its streams are set here).
rt::Task<Result<SpawnedAdapter>> spawn_acp_adapter(platform::Command command, std::string program_text,
                                                   AcpClientOptions options);

// Sends one request and waits for its answer's result (null when the answer had none). Failures, by message:
// "serialize request", "write request body" / "write newline" / "flush request" (OS error as cause), the
// adapter-error text, "response channel dropped" (the adapter's output ended or the client was stopped before an
// answer came), "request timed out after 180s" (every method but "session/prompt", after
// options().request_timeout).
rt::Task<Result<nlohmann::json>> send_request_value(std::shared_ptr<AcpClient> client, std::string method,
                                                    nlohmann::ordered_json params);

// The same with the result read into R; a result that does not read fails with "deserialize response".
template <json::Readable R>
rt::Task<Result<R>> send_request(std::shared_ptr<AcpClient> client, std::string method, nlohmann::ordered_json params) {
  auto sent = co_await send_request_value(std::move(client), std::move(method), std::move(params));
  nlohmann::json value = CO_TRY(std::move(sent));
  R out = CO_TRY_CTX(json::read_value<R>(value), "deserialize response");
  co_return std::move(out);
}

// Writes one notification. Fails with "serialize notification", or with the bare OS error of the write.
rt::Task<Result<void>> send_notification(std::shared_ptr<AcpClient> client, std::string method,
                                         nlohmann::ordered_json params);

// Waits until no write to the adapter is in progress. Closes nothing and ends nothing.
rt::Task<void> acp_client_shutdown(std::shared_ptr<AcpClient> client);

}  // namespace tovik::acp
