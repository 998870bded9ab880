// The long operations a page starts and waits for (an agent's install or update, the application's update
// download), kept so that a page loaded again after its web process ended can show them: each one's last progress
// while it runs, and its outcome once it has ended. The page that started one got its answer through its command;
// a page loaded again meanwhile has only this. Safe from every thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/shell.h"

namespace tovik::state {

// The kinds of operation, as the page reads them.
inline constexpr std::string_view kAgentApplyOperation = "agent-apply";
inline constexpr std::string_view kUpdateDownloadOperation = "update-download";

class Operations {
 public:
  // One operation under way, until the handle is given its outcome (end) or goes without one (the operation then
  // ends with "The operation ended without an answer.").
  class Running {
   public:
    Running() = default;
    Running(std::shared_ptr<Operations> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Running(Running&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
    Running& operator=(Running&&) = delete;
    ~Running();
    void end(const Result<nlohmann::ordered_json>& outcome);

   private:
    std::shared_ptr<Operations> owner_;
    std::uint64_t id_ = 0;
  };

  // A new operation of kind on subject (an agent id, a download's address). An ended one of the same kind and
  // subject is forgotten: the newest stands for both.
  static Running begin(std::shared_ptr<Operations> self, std::string_view kind, std::string subject);
  // The latest progress of the oldest running operation of kind on subject, as its event carried it.
  void progress(std::string_view kind, std::string_view subject, const nlohmann::ordered_json& payload);
  // Every operation known, oldest first: {"id", "kind", "subject", "progress" (null before any), "outcome"} where
  // outcome is null while it runs, else {"ok": answer} or {"error": text}.
  nlohmann::ordered_json list() const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::string kind;
    std::string subject;
    nlohmann::ordered_json progress;
    nlohmann::ordered_json outcome;
  };
  void finish(std::uint64_t id, nlohmann::ordered_json outcome);

  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::vector<Entry> entries_;
};

// The shell's one record of operations, made on first use.
std::shared_ptr<Operations> operations(shell::Shell& shell);

}  // namespace tovik::state
