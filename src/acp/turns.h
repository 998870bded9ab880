// The chat turns under way: each "session/prompt" the page is waiting for, with the adapter it went to. When the
// page that waits for them is gone (its web process ended), nobody would see their answers: they are cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "acp/client.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace tovik::acp {

class TurnsUnderWay {
 public:
  // Marks one turn under way until the returned handle goes.
  class Held {
   public:
    Held() = default;
    Held(std::shared_ptr<TurnsUnderWay> owner, std::uint64_t key) : owner_(std::move(owner)), key_(key) {}
    Held(Held&& other) noexcept : owner_(std::move(other.owner_)), key_(other.key_) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    std::shared_ptr<TurnsUnderWay> owner_;
    std::uint64_t key_ = 0;
  };

  static Held hold(std::shared_ptr<TurnsUnderWay> self, std::weak_ptr<AcpClient> client, std::string session_id);

  // The turns under way now, oldest first, whose adapter is still there.
  std::vector<std::pair<std::shared_ptr<AcpClient>, std::string>> now() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::pair<std::weak_ptr<AcpClient>, std::string>> turns_;
};

// The shell's one registry of turns under way, made on first use.
std::shared_ptr<TurnsUnderWay> turns_under_way(shell::Shell& shell);

// Sends "session/cancel" for every turn under way, one line a session and adapter; answers how many were sent. A
// failed send (the adapter has just ended) is logged and the rest still go.
rt::Task<std::size_t> cancel_turns_under_way(shell::Shell& shell);

}  // namespace tovik::acp
