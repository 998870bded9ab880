// The application's side of the agent's ACP adapter: the adapter child, its client handle and the two ways to
// talk to it (a request that waits for its answer, a notification that does not).
//
// An AcpClient is shared by reference count (the client slot, a start in progress, every command using it). It
// owns the write end of the adapter's standard input: when the last holder lets go the input closes and the
// adapter ends at the end of its input. Its AdapterLife holds the child process and does the adapter's end, once,
// for whoever ends it (see end_chat_agent in acp/client_slot.h). Safe from every thread of the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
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
// Why the requests of a stopped adapter end.
inline constexpr std::string_view kAgentStopped = "The agent was stopped.";
// Why a request fails whose line the adapter did not take within the write timeout.
inline constexpr std::string_view kAgentStoppedReading = "The agent stopped reading its input.";

struct AcpClientOptions {
  // How long a request other than "session/prompt" waits for its answer, counted from the end of its write.
  rt::Duration request_timeout = std::chrono::seconds(180);
  // How long an adapter being ended may run on after its input was closed before its process group gets SIGTERM,
  // and how long after that before it gets SIGKILL.
  rt::Duration terminate_after = std::chrono::seconds(5);
  rt::Duration kill_after = std::chrono::seconds(2);
  // How long one line may take to go into the adapter's input, counted from the start of its write (the wait for
  // the writers before it not included).
  rt::Duration write_timeout = std::chrono::seconds(30);
  // After the adapter's exit, how long its output may stay open (a process it started may hold it) before the end
  // is acted on without it; and after the end of its output, how long its exit is waited for to say how it ended.
  rt::Duration end_grace = std::chrono::seconds(2);
  // How long after the agent's sessions closed (the installed adapter ended) the web process is asked to give the
  // page's memory back (Shell::release_page_memory): by then the page has dropped the closed logs' elements.
  rt::Duration release_page_memory_after = std::chrono::seconds(2);
};

// The write end of the adapter's standard input behind a fair lock: every line to the adapter, our requests and
// notifications as well as the answers to its own requests, goes through write_line, so lines never interleave.
// Held by the client; the output reader refers to it without holding it. Closed when the last holder lets go, or
// at once by close(). The descriptor is used only on a strand of its own, so close() may come from any thread.
class AdapterInput : public std::enable_shared_from_this<AdapterInput> {
 public:
  AdapterInput(rt::Executor ex, platform::UniqueFd stdin_fd, rt::Duration write_timeout = std::chrono::seconds(30));
  ~AdapterInput();
  AdapterInput(const AdapterInput&) = delete;
  AdapterInput& operator=(const AdapterInput&) = delete;

  // Where one line write failed: in its body (the line without its line feed) or in the line feed.
  enum class WriteStage { body, newline };
  struct WriteFailure {
    WriteStage stage;
    std::string os_error;
    // Set when the adapter did not take the line in time, or its input was closed for that: the sentence to
    // answer in place of the OS error.
    std::optional<std::string> reason;
  };
  // Writes one whole line (ending in "\n") under the lock, which is fair: lines go out in the order their writers
  // asked for the lock. None on success. A line the adapter has not taken whole within the write timeout fails;
  // when part of it had gone out, the input is closed, since nothing more can follow it as a line of its own.
  rt::Task<std::optional<WriteFailure>> write_line(std::string line);
  // Closes the input now, whatever a writer holds: the write in progress and every later one fail. The adapter
  // reads the end of its input.
  void close();

 private:
  rt::Task<std::optional<WriteFailure>> write_on_strand(std::string line);

  boost::asio::strand<rt::Executor> strand_;
  rt::AsyncMutex lock_;
  boost::asio::posix::stream_descriptor stdin_;  // touched only on strand_
  rt::Duration write_timeout_;
  std::optional<std::string> closed_for_;  // on strand_: why a write closed the input
};

// A signal given once that any number of tasks can wait for.
class Latch {
 public:
  void open();
  bool is_open() const;
  rt::Task<void> wait();

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<rt::oneshot::Sender<bool>> waiters_;
};

// One adapter's process and its end, shared by its client, its exit watcher and its event pump. Whoever ends the
// adapter first claims the end and does it; everyone else can wait until it is over.
class AdapterLife {
 public:
  AdapterLife(std::shared_ptr<platform::Child> child, std::weak_ptr<AdapterInput> input,
              std::shared_ptr<PendingRequests> pending, AcpClientOptions options);
  AdapterLife(const AdapterLife&) = delete;
  AdapterLife& operator=(const AdapterLife&) = delete;

  // True for the first caller only, who must then do the end (end_process, then mark_ended).
  bool claim_end() { return !claimed_.exchange(true); }
  bool end_claimed() const { return claimed_.load(); }

  // The adapter's part of its end: every request waiting for it, and every later one, fails with sentence; its
  // input closes (its own way to end); then its whole process group is ended: when the adapter has not exited
  // within options.terminate_after, or the processes it started live on, the group gets SIGTERM, and SIGKILL when
  // it is still there options.kill_after later. Last, the adapter is reaped. Returns within terminate_after and
  // twice kill_after.
  rt::Task<void> end_process(std::string sentence);
  // The whole end is over (the slot and the status are written too); wakes every ended() waiter.
  void mark_ended() { ended_.open(); }
  rt::Task<void> ended() { return ended_.wait(); }

  // The exit watcher: the adapter has exited (it is not reaped until its end).
  void exit_seen() { exited_.open(); }
  bool has_exited() const { return exited_.is_open(); }

  const std::shared_ptr<platform::Child>& child() const { return child_; }
  const std::shared_ptr<PendingRequests>& pending() const { return pending_; }
  // The adapter's process id, which is also its process group's.
  std::uint32_t pid() const { return pid_; }

 private:
  // True when the adapter exits within d.
  rt::Task<bool> exits_within(rt::Duration d);
  // True when the adapter has exited and nothing of its group runs on, within d.
  rt::Task<bool> group_gone_within(rt::Duration d);

  std::shared_ptr<platform::Child> child_;
  std::uint32_t pid_;
  std::weak_ptr<AdapterInput> input_;
  std::shared_ptr<PendingRequests> pending_;
  AcpClientOptions options_;
  std::atomic<bool> claimed_{false};
  Latch exited_;
  Latch ended_;
};

class AcpClient {
 public:
  AcpClient(std::shared_ptr<AdapterInput> input, std::shared_ptr<AdapterLife> life, AcpClientOptions options,
            std::shared_ptr<EventProgress> event_progress);
  // Closes the adapter's input: it ends at the end of its input.
  ~AcpClient();
  AcpClient(const AcpClient&) = delete;
  AcpClient& operator=(const AcpClient&) = delete;

  // The id of the next request, taken with one atomic step; the first is 1.
  std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  const std::shared_ptr<PendingRequests>& pending() const { return life_->pending(); }
  const std::shared_ptr<AdapterLife>& life() const { return life_; }
  const AcpClientOptions& options() const { return options_; }
  // Shared with the output reader and the event pump.
  const std::shared_ptr<EventProgress>& event_progress() const { return event_progress_; }

  using WriteStage = AdapterInput::WriteStage;
  using WriteFailure = AdapterInput::WriteFailure;
  // One whole line through the adapter's input (see AdapterInput::write_line).
  rt::Task<std::optional<WriteFailure>> write_line(std::string line) { return input_->write_line(std::move(line)); }

 private:
  std::atomic<std::uint64_t> next_id_{1};
  std::shared_ptr<AdapterInput> input_;
  std::shared_ptr<AdapterLife> life_;
  AcpClientOptions options_;
  std::shared_ptr<EventProgress> event_progress_;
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
// group of its own and is not recorded: it ends at the end of its input, or by its end (AdapterLife::end_process).
// It is in the job all the same (children::prepare_for_job), so that neither it nor what it started outlives an
// application that was killed or crashed, even in the middle of its start. Fails with "failed to spawn {python}"
// (the OS error as cause).
rt::Task<Result<SpawnedAdapter>> spawn_acp_adapter(children::PythonLocation location, AcpClientOptions options = {});
// The same for a prepared command (its streams are set here).
rt::Task<Result<SpawnedAdapter>> spawn_acp_adapter(platform::Command command, std::string program_text,
                                                   AcpClientOptions options);

// Sends one request and waits for its answer's result (null when the answer had none). Failures, by message:
// "serialize request", "write request body" / "write newline" / "flush request" (OS error as cause), the
// adapter-error text, the reason the adapter ended for ("The agent was stopped.", or how it exited) when its
// output ended or it was stopped before an answer came ("response channel dropped" when no reason is known),
// "request timed out after 180s" (every method but "session/prompt", after options().request_timeout). A request
// made after the adapter ended or was stopped fails with that reason without being written.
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

// Writes one notification. Fails with "serialize notification", with the reason the adapter ended or was stopped
// for (nothing is written then), with "The agent stopped reading its input." when the line was not taken in time,
// or with the bare OS error of the write.
rt::Task<Result<void>> send_notification(std::shared_ptr<AcpClient> client, std::string method,
                                         nlohmann::ordered_json params);

}  // namespace tovik::acp
