// Asks from outside the program to end it: signals, and the loss of the display.
#pragma once

#include <functional>
#include <string_view>

namespace tovik::shell {

// SIGTERM, SIGINT and SIGHUP run on_signal on the main loop with the signal's name ("SIGTERM"), each time one comes;
// their default action, ending the process at once, no longer applies. A signal the process was started ignoring
// stays ignored. The loss of the X display runs
// on_display_lost on the main thread, inside the toolkit's call that found it, once; the process exits with status
// 1 when it returns (nothing can be shown any more, so the loop cannot go on). Call once, on the main thread, after
// the display is open.
void handle_end_requests(std::function<void(std::string_view)> on_signal, std::function<void()> on_display_lost);

}  // namespace tovik::shell
