// The live voice sessions of the process: session id -> the sending end of the session's command queue.
//
// Commands reach a session's task only through its queue (64 items, sends wait for room) and a finish's one-shot
// reply slot. The registry's lock is held for one lookup, insert or removal, never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/result.h"
#include "voice/transcript.h"

namespace tovik::voice {

inline constexpr std::size_t kSessionQueueCapacity = 64;

// A finish's answer: the result, or an error text.
using FinishReply = std::variant<RealtimeTranscriptionResult, std::string>;

struct AppendAudio {
  std::string bytes;  // 1 to 65536 bytes of PCM
};
struct FinishSession {
  rt::oneshot::Sender<FinishReply> reply;
};
struct CancelSession {};
using RealtimeSessionCommand = std::variant<AppendAudio, FinishSession, CancelSession>;

// The items themselves wait in a mailbox beside the queue, which carries only their numbers: a queue of plain
// numbers keeps the channel's guarantees (order, room, closing) while the move-only items never pass through a
// coroutine's parameters by value (g++ 12 copies some of those member by member).
struct SessionMailbox {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, RealtimeSessionCommand> items;
  bool closed = false;
};

class SessionSender {
 public:
  SessionSender() = default;
  SessionSender(std::shared_ptr<SessionMailbox> box, rt::mpsc::Sender<std::uint64_t> tx)
      : box_(std::move(box)), tx_(std::move(tx)) {}
  // Queues command (moved from), waiting for room; false when the session's task has ended.
  rt::Task<bool> send(RealtimeSessionCommand& command);

 private:
  std::shared_ptr<SessionMailbox> box_;
  rt::mpsc::Sender<std::uint64_t> tx_;
};

class SessionReceiver {
 public:
  SessionReceiver() = default;
  SessionReceiver(std::shared_ptr<SessionMailbox> box, rt::mpsc::Receiver<std::uint64_t> rx)
      : box_(std::move(box)), rx_(std::move(rx)) {}
  SessionReceiver(SessionReceiver&&) noexcept = default;
  SessionReceiver& operator=(SessionReceiver&&) noexcept = default;
  ~SessionReceiver() { close(); }
  // The next item's number; none once every sending end is gone.
  rt::Task<std::optional<std::uint64_t>> recv() { return rx_.recv(); }
  // The item of that number.
  std::optional<RealtimeSessionCommand> take(std::uint64_t number);
  // Makes later sends fail, and hands back the items still queued, in order (to answer or drop).
  std::vector<RealtimeSessionCommand> close();

 private:
  std::shared_ptr<SessionMailbox> box_;
  rt::mpsc::Receiver<std::uint64_t> rx_;
};

std::pair<SessionSender, SessionReceiver> new_session_queue();

rt::Task<void> insert_realtime_session(std::string session_id, SessionSender sender);
// A copy of the session's sending end, or "realtime voice session is not active".
rt::Task<Result<SessionSender>> find_realtime_session(const std::string& session_id);
// The removed sending end, if the id was there.
rt::Task<std::optional<SessionSender>> remove_realtime_session(const std::string& session_id);

}  // namespace tovik::voice
