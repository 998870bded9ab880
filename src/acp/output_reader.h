// The two tasks that observe a running adapter: the output reader, which hands each answer to the request
// waiting for it and passes each notification on, and the exit watcher, which owns the child and reports its exit.
// Both report the adapter's end on the event channel; neither writes to the adapter nor ends it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/events.h"
#include "acp/pending_requests.h"
#include "core/channel.h"
#include "core/result.h"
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
class AdapterLife;
struct AcpClientOptions;

// How one adapter ended, shared by its output reader and its exit watcher, so that both tell it in the same
// sentence: the watcher records the exit, and the sentence is made once.
class AdapterEnd {
 public:
  // stderr_log: the file the adapter's standard error goes to, and the offset where this adapter's part begins.
  explicit AdapterEnd(std::optional<std::pair<std::filesystem::path, std::uint64_t>> stderr_log = std::nullopt)
      : stderr_log_(std::move(stderr_log)) {}

  // The watcher: the adapter has exited (or could not be waited for).
  void exited(const Result<platform::ExitStatus>& waited);

  // The sentence that says how the adapter ended, made the first time it is asked for from what is known then;
  // if_running is used when the exit is not known yet. The same text for every later call.
  std::string message(std::string_view if_running);

 private:
  std::optional<std::pair<std::filesystem::path, std::uint64_t>> stderr_log_;
  std::mutex mutex_;
  std::optional<Result<platform::ExitStatus>> exit_;
  std::optional<std::string> message_;
};

// One side's part in telling the other of the adapter's end: the reader tells that the output has ended and hears
// of the exit; the watcher the other way round. Each side holds only the sending end of its own news, so a side
// that is gone (its task destroyed) never keeps the other waiting.
struct EndWatch {
  std::shared_ptr<AdapterEnd> end;
  std::optional<rt::oneshot::Sender<bool>> tell;
  std::optional<rt::oneshot::Receiver<bool>> hear;
};
// The reader's and the watcher's parts, in this order.
std::pair<EndWatch, EndWatch> end_watches(std::shared_ptr<AdapterEnd> end);

// The last line of text a child wrote to its log file from offset on, before the banner of the next child to
// write there (see child_log_banner): blank lines skipped, white space trimmed, cut to 300 bytes (where a
// character starts) with "…" after; none when there is no such line or the file cannot be read. Reads at most
// 1 MiB.
std::optional<std::string> last_line_of(const std::filesystem::path& file, std::uint64_t offset);

// How an adapter ended, in a sentence: "The agent exited (exit code 1).", "The agent was ended by signal 9
// (SIGKILL).", "The agent's end could not be observed: {error}."; followed by " Its last error output: {line}"
// when it wrote one.
std::string adapter_end_text(const Result<platform::ExitStatus>& waited, const std::optional<std::string>& last_error);

// How much of an unreadable line its log entry keeps.
inline constexpr std::size_t kBadLineLogLimit = 4096;

// The line as the "bad ACP line" entry shows it: whole up to kBadLineLogLimit bytes; longer, its first bytes up to
// that limit (cut where a character starts, so valid UTF-8 stays valid) followed by "… ({n} bytes)", n being the
// whole line's length.
std::string bad_line_excerpt(std::string_view line);

// Handles one line of the adapter's output (already known to be UTF-8): answers go to their waiting requests,
// notifications to the channel; unreadable lines and answers without a waiting request are logged and dropped.
// With a batch, notifications are collected there instead, and the batch is sent before an answer is delivered.
// A request of the adapter never touches pending: it is answered at once through input, when the input is still
// open, with its own id: "session/request_permission" as a permission not granted (the outcome "cancelled",
// logged at INFO with the tool call's title); every other method with the error "Method not found" (-32601),
// logged WARN "unsupported ACP request".
rt::Task<void> route_adapter_line(std::string_view line, PendingRequests& pending, rt::mpsc::Sender<AcpEvent>& events,
                                  EventProgress* progress = nullptr, std::vector<AcpEvent>* batch = nullptr,
                                  const std::weak_ptr<AdapterInput>& input = {});
// Sends the collected notifications in order and empties the batch.
void send_notifications(std::vector<AcpEvent>& batch, rt::mpsc::Sender<AcpEvent>& events, EventProgress* progress);

// Reads the adapter's output until it ends or cannot be read (a line that is not UTF-8 counts as a read error).
// Then, with end, tells the watcher and waits up to end_grace for the adapter's exit; closes the pending table with the end's sentence
// (every waiting request fails with it) and sends the final Closed "stdout closed", after every notification read.
rt::Task<void> acp_stdout_reader(platform::UniqueFd stdout_fd, std::shared_ptr<PendingRequests> pending,
                                 rt::mpsc::Sender<AcpEvent> events, std::shared_ptr<EventProgress> progress = nullptr,
                                 std::weak_ptr<AdapterInput> input = {}, EndWatch end = {},
                                 rt::Duration end_grace = {});

// "exit {status text}" (for example "exit exit code: 1"), or "wait failed: {error}".
std::string exit_reason(const Result<platform::ExitStatus>& waited);

// Waits for the adapter to exit (without reaping it) and sends Closed with the exit reason (not final). When the
// output has still not ended options.end_grace later, sends it again as the final one, on which the event pump
// ends the adapter: a process the adapter started and that holds its output is ended with its group.
rt::Task<void> acp_exit_watcher(std::shared_ptr<AdapterLife> life, rt::mpsc::Sender<AcpEvent> events,
                                AcpClientOptions options, EndWatch end = {});

}  // namespace tovik::acp
