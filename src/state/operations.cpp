/*
 * Records operations in a list under one mutex. begin appends an entry and returns a move-only
 * handle, progress overwrites the entry's last payload, and finish stores the outcome when the
 * handle ends. A null outcome is the sole mark of a running entry, so finish must always be given
 * a non-null one.
 */
#include "state/operations.h"

#include <algorithm>

namespace tovik::state {

using nlohmann::ordered_json;

// After end() or a move owner_ is null, and nothing is recorded here.
Operations::Running::~Running() {
  if (owner_) owner_->finish(id_, ordered_json{{"error", "The operation ended without an answer."}});
}

void Operations::Running::end(const Result<ordered_json>& outcome) {
  if (!owner_) return;
  // Emptying owner_ first makes a second end() and the destructor do nothing, so the first outcome
  // stands.
  auto owner = std::move(owner_);
  owner->finish(id_, outcome ? ordered_json{{"ok", *outcome}} : ordered_json{{"error", outcome.error().text()}});
}

Operations::Running Operations::begin(std::shared_ptr<Operations> self, std::string_view kind, std::string subject) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(self->mutex_);
    std::erase_if(self->entries_,
                  [&](const Entry& e) { return e.kind == kind && e.subject == subject && !e.outcome.is_null(); });
    id = self->next_++;
    self->entries_.push_back(Entry{id, std::string(kind), std::move(subject), nullptr, nullptr});
  }
  return Running(std::move(self), id);
}

void Operations::progress(std::string_view kind, std::string_view subject, const ordered_json& payload) {
  std::lock_guard lock(mutex_);
  // One at a time runs on a subject (the others wait for it): the oldest still running.
  for (auto& e : entries_)
    if (e.kind == kind && e.subject == subject && e.outcome.is_null()) {
      // Only the newest payload is kept; one that matches no running entry is dropped.
      e.progress = payload;
      return;
    }
}

void Operations::finish(std::uint64_t id, ordered_json outcome) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_)
    if (e.id == id) e.outcome = std::move(outcome);
}

ordered_json Operations::list() const {
  ordered_json out = ordered_json::array();
  std::lock_guard lock(mutex_);
  // Entries are appended with rising ids and erased without reordering, so this is the order of
  // their start.
  for (const auto& e : entries_)
    out.push_back(
        {{"id", e.id}, {"kind", e.kind}, {"subject", e.subject}, {"progress", e.progress}, {"outcome", e.outcome}});
  return out;
}

std::shared_ptr<Operations> operations(shell::Shell& shell) {
  shell.managed().manage(std::make_shared<Operations>());
  return shell.managed().get<Operations>();
}

}  // namespace tovik::state
