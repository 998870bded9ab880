// Work handed to the main thread's loop from any thread.
#pragma once

#include <glib.h>

#include <functional>

namespace tovik::shell {

// The priority work posted to the main thread runs at: the loop's idle priority, below the windows' input, the web
// engine's own messages (a page's frame handed over, a script's completion) and GTK's drawing. A burst of posted
// work (a stream's thousands of updates, each emitted as its own job) thus runs between the frames instead of
// before them: at the default priority it held the engine's messages back until all of it had run, and the page,
// whose next frame waits for its last one to be taken, drew none for 100-200 ms.
inline constexpr int kPostedPriority = G_PRIORITY_DEFAULT_IDLE;

// Runs job later on the thread that runs context's loop (null: the default context), at kPostedPriority, after the
// jobs posted before it. Never runs it inline.
void post_to_loop(std::function<void()> job, GMainContext* context = nullptr);

}  // namespace tovik::shell
