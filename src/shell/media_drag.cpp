#include "shell/media_drag.h"

namespace tovik::shell {

bool DragAnswerSlot::send(DragAnswer answer) {
  std::optional<rt::oneshot::Sender<DragAnswer>> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(sender);
  }
  if (!taken) return false;
  return taken->send(std::move(answer));
}

void drag_result_name(DragAnswerSlot& slot, bool cancelled) {
  (void)slot.send(std::string(cancelled ? "cancelled" : "dropped"));
}

}  // namespace tovik::shell
