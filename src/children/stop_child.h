// Stopping a long-running child the application started (the gateway, the sales agent): one sequence for every
// caller.
#pragma once

#include <memory>

#include "core/async_slot.h"
#include "core/runtime.h"
#include "platform/process.h"

namespace tovik::children {

// Where the application keeps a running child: empty when none runs.
using ChildSlot = rt::RwSlot<std::shared_ptr<platform::Child>>;

// Kills the child (its whole process group when it leads one) unless its exit was seen already, then waits on the
// caller's executor for it to end; a failure of either is ignored. Null: nothing to do. Never fails.
rt::Task<void> stop_child(std::shared_ptr<platform::Child> child);

// Takes the child out of the slot and stops it, the slot's write lock held through the kill and the wait, so that
// no reader sees a child that is being stopped and no start fills the slot before it has ended. Never fails.
rt::Task<void> stop_child_in_slot(ChildSlot& slot);

}  // namespace tovik::children
