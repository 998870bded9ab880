#include "shell/gtk/end_requests.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <utility>

// Xlib's handler of a lost connection, declared as Xlib does: its header's macros (Bool, None, Status...) would reach
// the files compiled after this one in the same batch.
extern "C" {
struct _XDisplay;
typedef int (*XIOErrorHandler)(struct _XDisplay*);
XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler);
}

namespace tovik::shell {
namespace {

struct Handlers {
  std::function<void(std::string_view)> on_signal;
  std::function<void()> on_display_lost;
};

// Set once before the loop runs and kept for the life of the process.
Handlers* g_handlers = nullptr;

struct SignalName {
  int number;
  const char* name;
};
constexpr SignalName kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

gboolean on_signal(gpointer data) {
  const auto* which = static_cast<const SignalName*>(data);
  if (g_handlers && g_handlers->on_signal) g_handlers->on_signal(which->name);
  return G_SOURCE_CONTINUE;
}

// Xlib ends the process when this returns; the toolkit's own handler would have ended it at once.
int on_display_lost(struct _XDisplay*) {
  static std::atomic<bool> once{false};
  if (!once.exchange(true) && g_handlers && g_handlers->on_display_lost) g_handlers->on_display_lost();
  ::_exit(1);
}

}  // namespace

void handle_end_requests(std::function<void(std::string_view)> on_signal_fn, std::function<void()> on_display_lost_fn) {
  g_handlers = new Handlers{std::move(on_signal_fn), std::move(on_display_lost_fn)};
  for (const auto& s : kSignals) {
    // One the program was started ignoring (nohup, a background job of a shell without job control) stays ignored.
    struct sigaction inherited {};
    if (::sigaction(s.number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    g_unix_signal_add(s.number, on_signal, const_cast<SignalName*>(&s));
  }
  XSetIOErrorHandler(on_display_lost);
}

}  // namespace tovik::shell
