#pragma once
// The process's heap as the system sees it.

namespace tovik::platform {

// Hands the heap's free pages back to the system. The allocator keeps what large blocks leave free (an answer of
// megabytes passed on to the page, and the copies made on its way) for the next ones, so a process that passed one
// such answer on would go on holding its size.
void give_back_free_memory();

}  // namespace tovik::platform
