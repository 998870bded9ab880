#include "acp/output_reader.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/client.h"
#include "acp/json_rpc.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/child_log.h"

namespace tovik::acp {

namespace asio = boost::asio;

void LineSplitter::feed(std::string_view bytes) {
  // Drop the lines already handed out so the buffer holds at most one unfinished line and the new bytes.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

bool LineSplitter::next(std::string_view& line) {
  const auto nl = buffer_.find('\n', std::max(start_, scanned_));
  if (nl == std::string::npos) {
    scanned_ = buffer_.size();
    return false;
  }
  std::size_t end = nl;
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  line = std::string_view(buffer_).substr(start_, end - start_);
  start_ = nl + 1;
  scanned_ = start_;
  return true;
}

bool LineSplitter::rest(std::string_view& line) {
  if (start_ >= buffer_.size()) return false;
  line = std::string_view(buffer_).substr(start_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  start_ = buffer_.size();
  scanned_ = start_;
  return true;
}

void EventProgress::wake(std::uint64_t emitted) {
  std::vector<rt::oneshot::Sender<bool>> due;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](auto& w) {
      if (w.first > emitted) return false;
      due.push_back(std::move(w.second));
      return true;
    });
    waiting_.store(!waiters_.empty());
  }
  for (auto& w : due) w.send(true);
}

rt::Task<bool> EventProgress::caught_up(rt::Duration stall_limit) {
  const auto target = queued_.load();
  auto seen = emitted_.load();
  while (!reached(target)) {
    std::optional<rt::oneshot::Receiver<bool>> woken;
    {
      std::lock_guard lock(mutex_);
      auto [tx, rx] = rt::oneshot::channel<bool>();
      waiters_.emplace_back(target, std::move(tx));
      waiting_.store(true);
      woken.emplace(std::move(rx));
    }
    // Checked again once registered: an emit that came before the registration has not woken us.
    if (reached(target)) co_return true;
    if (co_await rt::with_timeout(woken->recv(), stall_limit)) continue;
    const auto now = emitted_.load();
    if (now == seen && !working_.load()) co_return reached(target);  // an idle pump for the whole limit
    seen = now;
  }
  co_return true;
}

std::optional<std::string> session_id_of(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("sessionId");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

// Writes the answer to a request of the adapter. Detached from the reader, so that an adapter that does not read
// its input while it writes its output cannot stall the reading of its answers to our requests.
rt::Task<void> answer_adapter_request(std::shared_ptr<AdapterInput> input, std::string line) {
  if (auto failure = co_await input->write_line(std::move(line)))
    log::warn(kClientLogTarget, "ACP request answer write failed", {{"err", log::plain(failure->os_error)}});
}

}  // namespace

namespace {

// The first bytes of text (longer than limit) up to limit, cut where the character the limit falls in starts.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && limit - cut < 3) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string bad_line_excerpt(std::string_view line) {
  if (line.size() <= kBadLineLogLimit) return std::string(line);
  return fmt::format("{}\xE2\x80\xA6 ({} bytes)", cut_at_character(line, kBadLineLogLimit), line.size());  // U+2026
}

void send_notifications(std::vector<AcpEvent>& batch, rt::mpsc::Sender<AcpEvent>& events, EventProgress* progress) {
  // Dropped when the pump is gone.
  const std::size_t sent = events.try_send_all(batch);
  if (progress) progress->queued(sent);
  batch.clear();
}

namespace {

void log_bad_line(std::string_view line, const Error& error) {
  log::warn(kClientLogTarget, "bad ACP line", {{"err", error}, {"raw", bad_line_excerpt(line)}});
}

// The outline of one trimmed line, or none when it is unreadable (logged).
std::optional<MessageOutline> outline_of(std::string_view line) {
  auto outline = read_message_outline(line);
  if (!outline) {
    log_bad_line(line, outline.error());
    return std::nullopt;
  }
  return std::move(*outline);
}

constexpr std::string_view kRequestPermissionMethod = "session/request_permission";

// The title of the tool call a permission request is about, or "" when it has none.
std::string permission_title(std::string_view line) {
  auto message = read_incoming_message(line);
  if (!message || !message->params || !message->params->is_object()) return {};
  auto call = message->params->find("toolCall");
  if (call == message->params->end() || !call->is_object()) return {};
  auto title = call->find("title");
  return title != call->end() && title->is_string() ? title->get<std::string>() : std::string();
}

// An answer goes to its waiting request; a request of the adapter is answered at once. line is the trimmed line
// the outline was read from.
rt::Task<void> route_message(std::string_view line, const MessageOutline& outline, PendingRequests& pending,
                             rt::mpsc::Sender<AcpEvent>& events, EventProgress* progress, std::vector<AcpEvent>* batch,
                             const std::weak_ptr<AdapterInput>& input) {
  if (is_adapter_request(outline)) {
    std::string answer;
    if (*outline.method == kRequestPermissionMethod) {
      // Every client must answer it; with nobody to ask, the permission is not granted.
      log::info(kClientLogTarget, "ACP permission request answered as not granted",
                {{"title", permission_title(line)}, {"id", log::plain(outline.id->value.dump())}});
      answer = result_answer_line(*outline.id, {{"outcome", {{"outcome", "cancelled"}}}});
      // The page is told of the request like of a notification, in order with them, so that the user learns what
      // the agent asked for and why its tool did not run.
      AcpEvent asked(acp_event::NotificationLine{std::string(line)});
      if (batch) {
        batch->push_back(std::move(asked));
      } else if (events.try_send(std::move(asked)) == rt::SendStatus::sent && progress) {
        progress->queued();
      }
    } else {
      log::warn(kClientLogTarget, "unsupported ACP request",
                {{"method", *outline.method}, {"id", log::plain(outline.id->value.dump())}});
      answer = error_answer_line(*outline.id, kMethodNotFoundCode, kMethodNotFoundMessage);
    }
    // Gone when the client has been let go: the adapter's input is closed then and no answer can reach it.
    if (auto open = input.lock())
      rt::spawn(co_await asio::this_coro::executor, answer_adapter_request(std::move(open), std::move(answer)));
    co_return;
  }
  if (!outline.id) co_return;
  // The notifications read before an answer are queued before it reaches its request.
  if (batch) send_notifications(*batch, events, progress);
  const std::uint64_t id = answer_id(outline);
  auto slot = co_await pending.take(id);
  if (!slot) {
    log::warn(kClientLogTarget, "received response for unknown request id", {{"id", id}});
    co_return;
  }
  // Answers are few: only theirs are read whole.
  auto message = read_incoming_message(line);
  if (!message) {
    log_bad_line(line, message.error());
    slot->send(AcpReply(std::unexpected(message.error())));
    co_return;
  }
  if (message->error) {
    slot->send(AcpReply(std::unexpected(Error(acp_adapter_error_text(*message->error)))));
  } else {
    slot->send(AcpReply(message->result ? std::move(*message->result) : nlohmann::json(nullptr)));
  }
}

}  // namespace

std::optional<acp_event::Notification> read_notification(const acp_event::NotificationLine& line) {
  auto message = read_incoming_message(line.line);
  if (!message) {
    log_bad_line(line.line, message.error());
    return std::nullopt;
  }
  if (!message->method) return std::nullopt;
  acp_event::Notification n;
  n.method = std::move(*message->method);
  if (message->params) n.params = std::move(*message->params);
  n.session_id = session_id_of(n.params);
  return n;
}

rt::Task<void> route_adapter_line(std::string_view raw, PendingRequests& pending, rt::mpsc::Sender<AcpEvent>& events,
                                  EventProgress* progress, std::vector<AcpEvent>* batch,
                                  const std::weak_ptr<AdapterInput>& input) {
  const auto line = core::trim_white_space(raw);
  if (line.empty()) co_return;
  auto outline = outline_of(line);
  if (!outline) co_return;
  if (!is_notification(*outline)) {
    co_await route_message(line, *outline, pending, events, progress, batch, input);
  } else if (batch) {
    batch->emplace_back(acp_event::NotificationLine{std::string(line)});
  } else if (events.try_send(AcpEvent(acp_event::NotificationLine{std::string(line)})) == rt::SendStatus::sent &&
             progress) {
    progress->queued();  // dropped when the pump is gone
  }
}

namespace {

// Tells the other side, then waits up to limit to hear from it; true when it was heard of (or nothing is to come).
rt::Task<bool> tell_and_hear(EndWatch& watch, rt::Duration limit) {
  if (watch.tell) {
    watch.tell->send(true);
    watch.tell.reset();
  }
  if (!watch.hear) co_return true;
  auto heard = co_await rt::with_timeout(watch.hear->recv(), limit);
  watch.hear.reset();
  co_return heard&&* heard;
}

}  // namespace

rt::Task<void> acp_stdout_reader(platform::UniqueFd stdout_fd, std::shared_ptr<PendingRequests> pending,
                                 rt::mpsc::Sender<AcpEvent> events, std::shared_ptr<EventProgress> progress,
                                 std::weak_ptr<AdapterInput> input, EndWatch end, rt::Duration end_grace) {
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, stdout_fd.release());
  // As much as a full pipe holds, so a long line takes few reads.
  std::vector<char> buffer(64 * 1024);
  LineSplitter lines;
  std::string_view line;
  // The notifications of one read are queued together: the pump wakes once for them, not once for each.
  std::vector<AcpEvent> batch;
  std::optional<std::string> read_error;
  bool ended = false;
  while (!ended && !read_error) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await out.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) lines.feed(std::string_view(buffer.data(), n));
    if (ec == asio::error::eof) {
      ended = true;
    } else if (ec) {
      read_error = platform::os_error_text(ec.value());
    }
    // Complete lines first; at the end of the stream also the unterminated rest.
    while (!read_error && (lines.next(line) || (ended && lines.rest(line)))) {
      if (!core::valid_utf8(line)) {
        read_error = "stream did not contain valid UTF-8";
        break;
      }
      // Notifications, most of the stream, are checked and collected as text without suspending: the pump reads
      // their params. The rest may wait for a request.
      const auto trimmed = core::trim_white_space(line);
      if (trimmed.empty()) continue;
      auto outline = outline_of(trimmed);
      if (!outline) continue;
      if (is_notification(*outline)) {
        batch.emplace_back(acp_event::NotificationLine{std::string(trimmed)});
      } else {
        co_await route_message(trimmed, *outline, *pending, events, progress.get(), &batch, input);
      }
    }
    send_notifications(batch, events, progress.get());
  }
  if (read_error) log::error(kClientLogTarget, "stdout read failed", {{"err", log::plain(*read_error)}});
  std::string message;
  if (end.end) {
    // The output of an adapter ends when it exits: its exit says how it ended.
    (void)co_await tell_and_hear(end, end_grace);
    message = end.end->message(read_error ? fmt::format("The agent's output could not be read: {}.", *read_error)
                                          : std::string("The agent closed its output."));
  }
  co_await pending->close(message);
  events.try_send(AcpEvent(acp_event::Closed{std::string(kStdoutClosed), std::move(message), true}));
}

void AdapterEnd::exited(const Result<platform::ExitStatus>& waited) {
  std::lock_guard lock(mutex_);
  exit_ = waited;
}

std::pair<EndWatch, EndWatch> end_watches(std::shared_ptr<AdapterEnd> end) {
  auto [output_tx, output_rx] = rt::oneshot::channel<bool>();
  auto [exit_tx, exit_rx] = rt::oneshot::channel<bool>();
  return {EndWatch{end, std::move(output_tx), std::move(exit_rx)},
          EndWatch{end, std::move(exit_tx), std::move(output_rx)}};
}

std::string AdapterEnd::message(std::string_view if_running) {
  std::lock_guard lock(mutex_);
  if (!message_) {
    if (exit_) {
      std::optional<std::string> last_error;
      if (stderr_log_) last_error = last_line_of(stderr_log_->first, stderr_log_->second);
      message_ = adapter_end_text(*exit_, last_error);
    } else {
      message_ = std::string(if_running);
    }
  }
  return *message_;
}

std::optional<std::string> last_line_of(const std::filesystem::path& file, std::uint64_t offset) {
  return log::last_child_log_line({file, offset});
}

std::string adapter_end_text(const Result<platform::ExitStatus>& waited, const std::optional<std::string>& last_error) {
  std::string text;
  if (!waited) {
    text = fmt::format("The agent's end could not be observed: {}.", waited.error().text());
  } else if (auto code = waited->code()) {
    text = fmt::format("The agent exited (exit code {}).", *code);
  } else {
    // "signal: 9 (SIGKILL)" reads "signal 9 (SIGKILL)" in a sentence.
    std::string how = waited->text();
    if (how.starts_with("signal: ")) how.erase(6, 1);
    text = fmt::format("The agent was ended by {}.", how);
  }
  if (last_error) text += fmt::format(" Its last error output: {}", *last_error);
  return text;
}

std::string exit_reason(const Result<platform::ExitStatus>& waited) {
  if (waited) return fmt::format("exit {}", waited->text());
  return fmt::format("wait failed: {}", waited.error().text());
}

rt::Task<void> acp_exit_watcher(std::shared_ptr<AdapterLife> life, rt::mpsc::Sender<AcpEvent> events,
                                AcpClientOptions options, EndWatch end) {
  // Not reaped here: the adapter's end signals its group while its id is still its own, then reaps it.
  auto waited = co_await life->child()->async_exited();
  if (waited) life->exit_seen();
  const std::string reason = exit_reason(waited);
  if (!end.end) {
    events.try_send(AcpEvent(acp_event::Closed{reason, {}, true}));
    co_return;
  }
  end.end->exited(waited);
  std::string message = end.end->message({});
  events.try_send(AcpEvent(acp_event::Closed{reason, message, false}));
  // A process the adapter started may keep its output open: the end is not left waiting for it.
  if (!co_await tell_and_hear(end, options.end_grace)) {
    log::warn(kClientLogTarget, "ACP adapter exited but its output is still open", {{"reason", reason}});
    events.try_send(AcpEvent(acp_event::Closed{reason, std::move(message), true}));
  }
}

}  // namespace tovik::acp
