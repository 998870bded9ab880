/*
 * Runs one live voice session as a single coroutine whose loop takes one input at a time. Two
 * feeder coroutines, one for the page's commands and one for the recognizer's messages, and two
 * deadline timers put inputs into one queue; a feeder goes on only after the loop has returned it
 * a permit. A turn that yields an Outcome ends the loop. run() then answers the waiting finish,
 * closes the command queue, cuts the connection, unregisters the session and only then reports a
 * failure to the page.
 */
#include "voice/session.h"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "context/event_names.h"
#include "core/base64.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/uuid.h"

namespace tovik::voice {
namespace {

namespace asio = boost::asio;

// Fixed wording: the limit actually applied comes from timings_.session, so the two change
// together.
constexpr std::string_view kSessionLimitText = "realtime voice session exceeded the 3-minute limit";
constexpr std::string_view kFinishLimitText =
    "voice network unavailable: timed out waiting for realtime transcription to finish";

// What a turn of the loop takes, in the order it became ready. Plain data: the command stays in the session's
// mailbox and the message in its slot until the loop takes them.
struct Input {
  enum class Kind { command, queue_closed, message, session_deadline, finish_deadline };
  Kind kind = Kind::command;
  std::uint64_t number = 0;  // command: its number in the mailbox
};
using InputSender = rt::mpsc::Sender<Input>;

struct SessionCompleted {
  RealtimeTranscriptionResult result;
};
struct SessionCancelled {};
struct SessionFailed {
  std::string error;
};
using Outcome = std::variant<SessionCompleted, SessionCancelled, SessionFailed>;

// The queue's receiving end, which the task closes at its end while the feeder may still wait on it: the feeder
// then wakes when the last sending end is gone (the registry's entry is removed at the task's end), and stops.
struct CommandSource {
  SessionReceiver rx;
  bool open = true;
};

// The connection's message that the loop has not taken yet.
struct MessageSlot {
  std::optional<WsMessage> message;
};

// Feeds the queue's items to the loop one at a time: the next only after the loop has taken the one before.
rt::Task<void> feed_commands(std::shared_ptr<CommandSource> source, InputSender inputs,
                             rt::mpsc::Receiver<char> permits) {
  try {
    // The first command goes out without a permit; each later one costs one permit from the loop.
    while (source->open) {
      auto number = co_await source->rx.recv();
      if (!source->open) co_return;
      if (!number) {
        // With every sending end gone no finish or cancel can arrive any more, so the loop treats
        // this input as a cancel.
        inputs.try_send(Input{Input::Kind::queue_closed, 0});
        co_return;
      }
      if (inputs.try_send(Input{Input::Kind::command, *number}) != rt::SendStatus::sent) co_return;
      // Yields nothing once run() has dropped the permits' sender, which ends this feeder.
      if (!co_await permits.recv()) co_return;
    }
  } catch (const boost::system::system_error&) {
    // a wait cancelled by the runtime's stop
  }
}

// Feeds the connection's messages to the loop one at a time, until the connection is over.
rt::Task<void> feed_messages(RealtimeAsrSocket socket, std::shared_ptr<MessageSlot> slot, InputSender inputs,
                             rt::mpsc::Receiver<char> permits) {
  while (true) {
    WsMessage message = co_await socket->read();
    // Close, end and error are final: they are still handed to the loop, but nothing is read after
    // them.
    const bool last = message.kind != WsMessage::Kind::text && message.kind != WsMessage::Kind::binary;
    // The slot is filled before the input is sent, because the loop empties it as soon as it sees
    // that input. One slot is enough, as the next read waits for the permit.
    slot->message = std::move(message);
    if (inputs.try_send(Input{Input::Kind::message, 0}) != rt::SendStatus::sent || last) co_return;
    if (!co_await permits.recv()) co_return;
  }
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). For the bytes C3 A9, C3 is
// counted and A9 is not, so the result is 1.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Each event gets a fresh id; when none can be made the error goes back and the callers end the
// session with it.
Result<nlohmann::json> client_event(std::string_view type) {
  auto id = core::new_uuid_v4_simple();
  if (!id) return std::unexpected(std::move(id.error()));
  return nlohmann::json{{"type", type}, {"event_id", "event_" + *id}};
}

// What a finish is answered once the session has ended so.
FinishReply finish_reply(const Outcome& outcome) {
  return std::visit(
      [](const auto& o) -> FinishReply {
        using O = std::decay_t<decltype(o)>;
        // A completed session gives the result alternative of the reply; a cancel and a failure
        // both give the text one.
        if constexpr (std::is_same_v<O, SessionCompleted>) return o.result;
        else if constexpr (std::is_same_v<O, SessionCancelled>)
          return std::string("realtime voice session was cancelled");
        else return o.error;
      },
      outcome);
}

// The feeders and timer handlers hold shared pointers or copies of the queue's sender, never this
// object, so they may still run after it is gone. The shell is held by reference and must outlive
// the session.
class Session {
 public:
  Session(RealtimeAsrSocket socket, shell::Shell& shell, std::string session_id, SessionReceiver commands,
          VoiceTimings timings)
      : socket_(std::move(socket)),
        shell_(shell),
        session_id_(std::move(session_id)),
        commands_(std::make_shared<CommandSource>(CommandSource{std::move(commands), true})),
        timings_(timings) {}

  rt::Task<void> run() {
    auto outcome = co_await announce_and_loop();
    // The waiting finish first.
    if (pending_finish_) {
      pending_finish_->send(finish_reply(outcome));
      pending_finish_.reset();
    }
    if (auto* done = std::get_if<SessionCompleted>(&outcome)) {
      log::info(kLogTarget, "realtime voice transcription completed",
                {{"session_id", session_id_}, {"transcript_chars", scalar_count(done->result.transcript)}});
    }
    // Release the run's resources: later sends fail, and of the items still queued a finish (sent as the session
    // ended) is answered as the waiting one was, the rest dropped; the connection is cut.
    commands_->open = false;
    for (auto& item : commands_->rx.close()) {
      // Only a finish carries a reply slot, so the other commands can go unanswered.
      if (auto* finish = std::get_if<FinishSession>(&item)) finish->reply.send(finish_reply(outcome));
    }
    // Destroying a timer cancels its wait; the handler then gets an error code and sends no input.
    session_timer_.reset();
    finish_timer_.reset();
    permits_commands_.reset();
    permits_messages_.reset();
    // Ends a read that feed_messages may still be waiting in; that feeder keeps the socket alive
    // through its own pointer.
    socket_->abort();
    socket_.reset();
    // Awaited before the error event goes out, so that a page reacting to the event no longer
    // finds this id in the registry.
    co_await remove_realtime_session(session_id_);
    if (auto* failed = std::get_if<SessionFailed>(&outcome)) {
      log::warn(kLogTarget, "realtime voice transcription failed",
                {{"session_id", session_id_}, {"error", failed->error}});
      nlohmann::ordered_json payload;
      payload["sessionId"] = session_id_;
      payload["message"] = failed->error;
      shell_.emit(context::kVoiceErrorEvent, std::move(payload));
    }
  }

 private:
  rt::Task<Outcome> announce_and_loop() {
    auto update = client_event("session.update");
    if (!update) co_return SessionFailed{update.error().text()};
    (*update)["session"] = {
        {"input_audio_format", "pcm"},
        {"sample_rate", 16000},
        {"input_audio_transcription", nlohmann::json::object()},
        {"turn_detection", {{"type", "server_vad"}, {"threshold", 0.2}, {"silence_duration_ms", 400}}}};
    // The announcement is bounded as the session is: a peer that takes nothing cannot hold the task for ever.
    auto sent = co_await send_realtime_event(*socket_, *update, Clock::now() + timings_.session, kSessionLimitText);
    // Neither feeder runs yet at this point. Commands sent meanwhile stay queued, and run()
    // answers any finish among them.
    if (!sent) co_return SessionFailed{sent.error().text()};

    // Counted afresh once the announcement is out: with a limit of 180 s and an announcement that
    // took 2 s, the loop's deadline falls 182 s after the start.
    session_deadline_ = Clock::now() + timings_.session;
    const rt::Executor ex = socket_->executor();
    // Unbounded, yet it holds at most four inputs: one from each feeder, held back by its permit,
    // and one from each timer.
    auto [inputs_tx, inputs_rx] = rt::mpsc::unbounded<Input>();
    inputs_ = std::move(inputs_tx);
    session_timer_.emplace(ex, session_deadline_);
    session_timer_->async_wait([in = inputs_](const boost::system::error_code& ec) mutable {
      if (!ec) in.try_send(Input{Input::Kind::session_deadline, 0});
    });
    // Room for one permit is enough, since the loop gives one back only after taking that feeder's
    // single outstanding input.
    auto commands_permits = rt::mpsc::bounded<char>(1);
    auto messages_permits = rt::mpsc::bounded<char>(1);
    permits_commands_.emplace(std::move(commands_permits.first));
    permits_messages_.emplace(std::move(messages_permits.first));
    // Both feeders run on the connection's executor, as the session's task does. CommandSource and
    // MessageSlot have no lock and rely on that.
    rt::spawn(ex, feed_commands(commands_, inputs_, std::move(commands_permits.second)));
    rt::spawn(ex, feed_messages(socket_, messages_, inputs_, std::move(messages_permits.second)));

    while (true) {
      auto input = co_await inputs_rx.recv();
      // inputs_ itself keeps a sending end open, so this is a guard and not a normal way to end.
      if (!input) co_return SessionFailed{"realtime voice session lost its inputs"};
      std::optional<Outcome> outcome;
      switch (input->kind) {
        case Input::Kind::command:
          // A number whose item is no longer in the mailbox is passed over, and the feeder still
          // gets its permit.
          if (auto command = commands_->rx.take(input->number)) outcome = co_await on_command(*command);
          if (!outcome) permits_commands_->try_send('1');
          break;
        case Input::Kind::queue_closed:
          outcome = co_await cancel();
          break;
        case Input::Kind::message: {
          // Moved out before the handling and the permit, so the feeder finds the slot empty when
          // it stores the next message.
          WsMessage message = std::move(*messages_->message);
          messages_->message.reset();
          outcome = co_await on_message(message);
          if (!outcome) permits_messages_->try_send('1');
          break;
        }
        // A deadline's input waits its turn while a send is under way; that send is cut by its own
        // deadline from send_deadline(). No closing handshake follows here, as run() cuts the
        // connection.
        case Input::Kind::session_deadline:
          outcome = SessionFailed{std::string(kSessionLimitText)};
          break;
        case Input::Kind::finish_deadline:
          outcome = SessionFailed{std::string(kFinishLimitText)};
          break;
      }
      if (outcome) co_return std::move(*outcome);
    }
  }

  // The deadline that cuts a send now, and its text.
  std::pair<Clock::time_point, std::string_view> send_deadline() const {
    // The earlier deadline wins, the session's on a tie. With the session due at 180 s and 10 s to
    // finish, a finish at 100 s gives 110 s and the finish text, one at 175 s gives 180 s and the
    // session text.
    if (finish_deadline_ && *finish_deadline_ < session_deadline_) return {*finish_deadline_, kFinishLimitText};
    return {session_deadline_, kSessionLimitText};
  }

  // An empty result means the session goes on; a failed or timed-out send ends it.
  rt::Task<std::optional<Outcome>> send(const nlohmann::json& event) {
    const auto [when, text] = send_deadline();
    auto sent = co_await send_realtime_event(*socket_, event, when, text);
    if (!sent) co_return SessionFailed{sent.error().text()};
    co_return std::nullopt;
  }

  rt::Task<Outcome> cancel() {
    // The closing handshake may take up to timings_.close, and the finish's caller is answered
    // only after it.
    co_await socket_->close(timings_.close);
    co_return SessionCancelled{};
  }

  // By reference: the loop's input outlives the call (g++ 12 mishandles move-only parameters of coroutines).
  rt::Task<std::optional<Outcome>> on_command(RealtimeSessionCommand& command) {
    if (auto* append = std::get_if<AppendAudio>(&command)) {
      // Audio that comes after a finish or beyond the budget is dropped without an error, and the
      // session goes on.
      if (finishing_ || bytes_sent_ >= kAudioBudget) co_return std::nullopt;
      std::string_view chunk = append->bytes;
      // Cuts the chunk to what is left: with 5,750,000 bytes sent, a chunk of 65,536 is cut to
      // 10,000. The check above keeps the subtraction from wrapping.
      if (chunk.size() > kAudioBudget - bytes_sent_) chunk = chunk.substr(0, kAudioBudget - bytes_sent_);
      // Counts raw PCM bytes, not their longer base64 form, because the result's duration is
      // worked out from this number.
      bytes_sent_ += chunk.size();
      auto event = client_event("input_audio_buffer.append");
      if (!event) co_return SessionFailed{event.error().text()};
      (*event)["audio"] = core::base64_encode(chunk);
      co_return co_await send(*event);
    }
    if (auto* finish = std::get_if<FinishSession>(&command)) {
      // A second finish is refused at once; the first keeps its reply slot and its deadline.
      if (pending_finish_) {
        finish->reply.send(FinishReply{std::string("realtime voice session is already finishing")});
        co_return std::nullopt;
      }
      // Stored before anything below can fail, so that run() can answer the caller with that
      // failure.
      pending_finish_.emplace(std::move(finish->reply));
      finishing_ = true;
      // Set before the event is sent, so that send_deadline() already bounds the sending of the
      // finish event.
      finish_deadline_ = Clock::now() + timings_.finish;
      finish_timer_.emplace(socket_->executor(), *finish_deadline_);
      finish_timer_->async_wait([in = inputs_](const boost::system::error_code& ec) mutable {
        if (!ec) in.try_send(Input{Input::Kind::finish_deadline, 0});
      });
      auto event = client_event("session.finish");
      if (!event) co_return SessionFailed{event.error().text()};
      co_return co_await send(*event);
    }
    co_return co_await cancel();
  }

  rt::Task<std::optional<Outcome>> on_message(WsMessage& message) {
    switch (message.kind) {
      case WsMessage::Kind::text: {
        auto event = json::parse_tree<nlohmann::json>(message.data);
        if (!event) co_return SessionFailed{fmt::format("parse realtime ASR event: {}", event.error().text())};
        auto handled = handle_realtime_event(*event, transcript_, shell_, session_id_, bytes_sent_);
        if (auto* failed = std::get_if<Failed>(&handled)) co_return SessionFailed{std::move(failed->error)};
        if (auto* completed = std::get_if<Completed>(&handled)) {
          // Reached on the recognizer's own word, whether or not a finish was asked for. The close
          // comes first, so a waiting caller gets the result after it.
          co_await socket_->close(timings_.close);
          co_return SessionCompleted{std::move(completed->result)};
        }
        co_return std::nullopt;
      }
      case WsMessage::Kind::binary:
        co_return std::nullopt;
      // A close from the peer is a failure even after a finish was sent: only the recognizer's
      // finished event completes a session.
      case WsMessage::Kind::close:
        co_return SessionFailed{"voice network unavailable: realtime ASR gateway closed before the session finished"};
      case WsMessage::Kind::end:
        co_return SessionFailed{"voice network unavailable: realtime ASR gateway closed the connection unexpectedly"};
      // The message's data holds the description of the read error, which goes into the text
      // below.
      case WsMessage::Kind::error:
        break;
    }
    co_return SessionFailed{fmt::format("voice network unavailable: read realtime ASR event: {}", message.data)};
  }

  RealtimeAsrSocket socket_;
  shell::Shell& shell_;
  std::string session_id_;
  std::shared_ptr<CommandSource> commands_;
  std::shared_ptr<MessageSlot> messages_ = std::make_shared<MessageSlot>();
  VoiceTimings timings_;

  Clock::time_point session_deadline_{};
  std::optional<Clock::time_point> finish_deadline_;
  // Set by the first finish and never cleared; from then on audio is dropped.
  bool finishing_ = false;
  std::uint64_t bytes_sent_ = 0;
  // Filled by the first finish and answered once, in run(), whatever the outcome.
  std::optional<rt::oneshot::Sender<FinishReply>> pending_finish_;
  RealtimeTranscriptState transcript_;

  InputSender inputs_;
  std::optional<asio::steady_timer> session_timer_;
  std::optional<asio::steady_timer> finish_timer_;
  std::optional<rt::mpsc::Sender<char>> permits_commands_;
  std::optional<rt::mpsc::Sender<char>> permits_messages_;
};

rt::Task<void> realtime_session_task(RealtimeAsrSocket socket, shell::Shell& shell, std::string session_id,
                                     SessionReceiver commands, VoiceTimings timings) {
  // The session lives in this coroutine's frame, so its members stay valid until run() has
  // returned.
  Session session(std::move(socket), shell, std::move(session_id), std::move(commands), timings);
  co_await session.run();
}

}  // namespace

void start_realtime_session(RealtimeAsrSocket socket, shell::Shell& shell, std::string session_id,
                            SessionReceiver commands, VoiceTimings timings) {
  // Taken before the spawn, whose arguments move the socket away.
  const rt::Executor ex = socket->executor();
  rt::spawn(ex, realtime_session_task(std::move(socket), shell, std::move(session_id), std::move(commands), timings));
}

}  // namespace tovik::voice
