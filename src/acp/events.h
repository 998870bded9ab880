// The items of one adapter's event channel: its notifications, in the order it wrote them, and its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/runtime.h"

namespace tovik::acp {

namespace acp_event {
// A notification line of the adapter. params is null when the line had none; session_id is the string member
// "sessionId" of params when params is an object (an empty string included).
struct Notification {
  std::string method;
  nlohmann::json params;
  std::optional<std::string> session_id;
};
// A notification line as the adapter wrote it (trimmed), already known to be readable with a "method" and no "id".
// The event pump reads its method and params (read_notification), so that the reader hands it on unparsed.
struct NotificationLine {
  std::string line;
};
// The adapter's end as one of its two observers saw it. reason is the observer's own ("stdout closed", or the exit
// watcher's "exit ..."); message says in a sentence how the adapter ended, for the user. The event pump acts on the
// first final one: the output reader's, which comes after every notification it read, or the exit watcher's
// second one when the output has still not ended a while after the exit.
struct Closed {
  std::string reason;
  std::string message;
  bool final = true;
};
}  // namespace acp_event

using AcpEvent = std::variant<acp_event::Notification, acp_event::NotificationLine, acp_event::Closed>;

// How far the page has been told of the adapter's notifications: the reader counts each one it queues, the event
// pump each one it has handed to the shell. An answer read after some notifications reaches its waiting request
// at once, while the pump may still be emitting them; a caller that must not overtake them waits for the pump.
class EventProgress {
 public:
  void queued(std::uint64_t n = 1) { queued_.fetch_add(n); }
  // The pump has taken notifications to emit (true) or is waiting for more (false). One notification of many
  // megabytes can keep it busy for seconds before it counts as emitted.
  void working(bool busy) { working_.store(busy); }
  void emitted() {
    const auto now = emitted_.fetch_add(1) + 1;
    if (waiting_.load()) wake(now);
  }
  // The pump has ended: nothing more will be emitted.
  void ended() {
    ended_.store(true);
    wake(UINT64_MAX);
  }

  // Waits until the pump has emitted every notification queued before the call. Gives up when the pump has ended,
  // or when for `stall_limit` it has emitted nothing and taken nothing to emit (it may not have been started): a
  // pump that is busy with a long notification is waited for as long as it goes on. Woken by the pump, never by
  // polling. False when it gave up on a pump that had not emitted them.
  rt::Task<bool> caught_up(rt::Duration stall_limit);

 private:
  // Wakes the waiters whose target `emitted` has reached.
  void wake(std::uint64_t emitted);
  bool reached(std::uint64_t target) const { return emitted_.load() >= target || ended_.load(); }

  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> emitted_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> working_{false};
  // Set while someone waits: the pump takes the lock only then.
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, rt::oneshot::Sender<bool>>> waiters_;
};

// The session id a notification carries: params["sessionId"] when params is an object and that member a string.
std::optional<std::string> session_id_of(const nlohmann::json& params);

// The notification a NotificationLine holds; none (logged as a "bad ACP line") when the line cannot be read after
// all, which the reader's check rules out.
std::optional<acp_event::Notification> read_notification(const acp_event::NotificationLine& line);

}  // namespace tovik::acp
