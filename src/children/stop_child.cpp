#include "children/stop_child.h"

#include <utility>

namespace tovik::children {

rt::Task<void> stop_child(std::shared_ptr<platform::Child> child) {
  if (!child || child->exit_status()) co_return;
  if (child->kill()) (void)co_await child->async_wait();
}

rt::Task<void> stop_child_in_slot(ChildSlot& slot) {
  auto held = co_await slot.write();
  std::shared_ptr<platform::Child> child = std::move(*held);
  held->reset();
  co_await stop_child(std::move(child));
}

}  // namespace tovik::children
