// How the GTK shell's windows sit on the desktop: grips that resize a window without a frame of the desktop's, and
// windows that fit their monitor's work area.
//
// The window manager resizes a framed window by its frame. A window whose frame the page draws has none, so thin
// grips along its edges and corners, above the view, hand a press to the window manager's resize with the cursor
// of that edge. They are there only while the window may be resized by the user, has no frame of the desktop's and
// is neither maximised nor full screen.
//
// A window never comes up larger than its monitor's work area, nor partly outside it: before it is shown its size,
// its smallest size and its position are fitted to the monitor it will appear on, and once shown again to the one
// it is on. Moved to another monitor by the user, it is shrunk to that monitor's work area only when larger. The
// program's own requests to place or size a window are fitted the same way.
#pragma once

#include <gtk/gtk.h>

#include "shell/gtk/gtk_shell_impl.h"
#include "shell/window_fit.h"

namespace tovik::shell {

// The window's content: its view, under the resize grips when the configuration lets the user resize the window.
// Call once, before the window is shown; the grips follow the window's frame and state from then on.
GtkWidget* framed_content(GtkWindowEntry& e);

// Fits a window that has not been shown to the monitor it will come up on, and follows it on the desktop from then
// on (main thread only).
void fit_new_window(GtkWindowEntry& e);

// A place and size the program asks for, in the window's logical pixels, fitted inside the work area of the monitor
// that holds the box's middle (or is nearest to it).
WindowBox fit_request(GtkWidget* window, WindowBox box);

}  // namespace tovik::shell
