#include "acp/page_memory.h"

#include <atomic>
#include <memory>

namespace tovik::acp {
namespace {

// Kept in the shell's managed state, so gone with the shell: one per shell, whoever asks.
struct PageMemoryRelease {
  explicit PageMemoryRelease(shell::Shell& s) : shell(&s) {}
  shell::Shell* shell;
  std::atomic<bool> due{false};
};

// Holds the record weakly: a shell that has gone meanwhile (a test's, the program's at its end) is not asked.
rt::Task<void> release_after(std::weak_ptr<PageMemoryRelease> record, rt::Duration after) {
  co_await rt::sleep_for(after);
  auto release = record.lock();
  if (!release) co_return;
  // Cleared first: a close from now on asks for a release of its own, after what it drops.
  release->due.store(false);
  release->shell->release_page_memory();
}

}  // namespace

void release_page_memory_after(shell::Shell& shell, rt::Executor ex, rt::Duration after) {
  shell.managed().manage(std::make_shared<PageMemoryRelease>(shell));  // kept by the first caller only
  auto release = shell.managed().get<PageMemoryRelease>();
  if (release->due.exchange(true)) return;
  rt::spawn(ex, release_after(release, after));
}

}  // namespace tovik::acp
