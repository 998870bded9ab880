// The two tasks that observe a running adapter: the output reader, which hands each answer to the request
// waiting for it and passes each notification on, and the exit watcher, which owns the child and reports its exit.
// Both report the adapter's end on the event channel; neither writes to the adapter nor ends it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "acp/events.h"
#include "acp/pending_requests.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tovik::acp {

inline constexpr std::string_view kStdoutClosed = "stdout closed";

// Splits a byte stream into lines: a line ends at "\n", which is removed with one "\r" before it; at the end of
// the stream a last line without "\n" is still a line. No length limit.
class LineSplitter {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line, if any.
  bool next(std::string& line);
  // At the end of the stream: the unterminated rest, if any.
  bool rest(std::string& line);

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

class AdapterInput;
struct AcpClientOptions;

// Handles one line of the adapter's output (already known to be UTF-8): answers go to their waiting requests,
// notifications to the channel; unreadable lines and answers without a waiting request are logged and dropped.
// A request of the adapter never touches pending: it is logged (WARN "unsupported ACP request") and answered at
// once through input, when the input is still open, with the error "Method not found" (-32601) and its own id.
rt::Task<void> route_adapter_line(std::string_view line, PendingRequests& pending, rt::mpsc::Sender<AcpEvent>& events,
                                  EventProgress* progress = nullptr, const std::weak_ptr<AdapterInput>& input = {});

// Reads the adapter's output until it ends or cannot be read (a line that is not UTF-8 counts as a read error),
// then closes the pending table (every waiting request fails with "response channel dropped") and sends Closed
// "stdout closed".
rt::Task<void> acp_stdout_reader(platform::UniqueFd stdout_fd, std::shared_ptr<PendingRequests> pending,
                                 rt::mpsc::Sender<AcpEvent> events, std::shared_ptr<EventProgress> progress = nullptr,
                                 std::weak_ptr<AdapterInput> input = {});

// "exit {status text}" (for example "exit exit code: 1"), or "wait failed: {error}".
std::string exit_reason(const Result<platform::ExitStatus>& waited);

// Waits for the child to exit and sends Closed with the exit reason. Once released ends (the client has gone, so
// the adapter's input is closed), the adapter has options.terminate_after to end by itself; then its process group
// gets SIGTERM, and SIGKILL after options.kill_after more.
rt::Task<void> acp_exit_watcher(platform::Child child, rt::mpsc::Sender<AcpEvent> events,
                                rt::oneshot::Receiver<bool> released, AcpClientOptions options);

}  // namespace tovik::acp
