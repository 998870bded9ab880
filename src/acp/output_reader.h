// The two tasks that observe a running adapter: the output reader, which hands each answer to the request
// waiting for it and passes each notification on, and the exit watcher, which owns the child and reports its exit.
// Both report the adapter's end on the event channel; neither writes to the adapter nor ends it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acp/events.h"
#include "acp/pending_requests.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tovik::acp {

inline constexpr std::string_view kStdoutClosed = "stdout closed";

// Splits a byte stream into lines: a line ends at "\n", which is removed with one "\r" before it; at the end of
// the stream a last line without "\n" is still a line. No length limit; each byte is searched for "\n" once, so a
// long line fed in many pieces costs time in proportion to its length.
class LineSplitter {
 public:
  void feed(std::string_view bytes);
  // The next complete line, if any; it stays valid until the next feed.
  bool next(std::string_view& line);
  // At the end of the stream: the unterminated rest, if any; it stays valid until the next feed.
  bool rest(std::string_view& line);

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // the first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes before this hold no "\n" of the current line
};

class AdapterInput;
struct AcpClientOptions;

// How much of an unreadable line its log entry keeps.
inline constexpr std::size_t kBadLineLogLimit = 4096;

// The line as the "bad ACP line" entry shows it: whole up to kBadLineLogLimit bytes; longer, its first bytes up to
// that limit (cut where a character starts, so valid UTF-8 stays valid) followed by "… ({n} bytes)", n being the
// whole line's length.
std::string bad_line_excerpt(std::string_view line);

// Handles one line of the adapter's output (already known to be UTF-8): answers go to their waiting requests,
// notifications to the channel; unreadable lines and answers without a waiting request are logged and dropped.
// With a batch, notifications are collected there instead, and the batch is sent before an answer is delivered.
// A request of the adapter never touches pending: it is logged (WARN "unsupported ACP request") and answered at
// once through input, when the input is still open, with the error "Method not found" (-32601) and its own id.
rt::Task<void> route_adapter_line(std::string_view line, PendingRequests& pending, rt::mpsc::Sender<AcpEvent>& events,
                                  EventProgress* progress = nullptr, std::vector<AcpEvent>* batch = nullptr,
                                  const std::weak_ptr<AdapterInput>& input = {});
// Sends the collected notifications in order and empties the batch.
void send_notifications(std::vector<AcpEvent>& batch, rt::mpsc::Sender<AcpEvent>& events, EventProgress* progress);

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
