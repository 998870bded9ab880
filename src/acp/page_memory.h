// Giving the page's memory back after the agent's sessions close: the page then drops the closed logs' elements, and
// the web process is asked (Shell::release_page_memory) to collect what they held and return it to the system.
#pragma once

#include "core/runtime.h"
#include "shell/shell.h"

namespace tovik::acp {

// Asks the shell for one page memory release `after` from now, on ex; when a release is already due, nothing more is
// asked: the closes of a burst give one release, after the first of them. A shell that is gone by then is not asked
// (the wait does not hold it).
void release_page_memory_after(shell::Shell& shell, rt::Executor ex, rt::Duration after);

}  // namespace tovik::acp
