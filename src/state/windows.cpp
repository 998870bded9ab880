#include "state/windows.h"

namespace tovik::state {

void show_main_window(shell::Shell& shell) {
  if (!shell.has_window(kMainWindow)) return;
  (void)shell.show(kMainWindow);
  (void)shell.unminimize(kMainWindow);
  (void)shell.set_focus(kMainWindow);
}

}  // namespace tovik::state
