#include "acp/page_memory.h"

#include <atomic>
#include <memory>

namespace tovik::acp {
namespace {

// Kept in the shell's managed state: one per shell, whoever asks.
struct PageMemoryRelease {
  std::atomic<bool> due{false};
};

rt::Task<void> release_after(shell::Shell& shell, std::shared_ptr<PageMemoryRelease> release, rt::Duration after) {
  co_await rt::sleep_for(after);
  // Cleared first: a close from now on asks for a release of its own, after what it drops.
  release->due.store(false);
  shell.release_page_memory();
}

}  // namespace

void release_page_memory_after(shell::Shell& shell, rt::Executor ex, rt::Duration after) {
  shell.managed().manage(std::make_shared<PageMemoryRelease>());  // kept by the first caller only
  auto release = shell.managed().get<PageMemoryRelease>();
  if (release->due.exchange(true)) return;
  rt::spawn(ex, release_after(shell, std::move(release), after));
}

}  // namespace tovik::acp
