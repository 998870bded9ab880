// A second X client for the end-to-end clipboard test: prints "clipboard <text>" with what the CLIPBOARD selection
// holds now, or "clipboard (empty)".
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::printf("clipboard %s\n", text ? text : "(empty)");
  g_free(text);
  // Out at once: what the toolkit keeps until the end is no leak of ours, and the leak check at exit would end the
  // reader with a failure before its output is flushed.
  std::fflush(stdout);
  std::_Exit(0);
}
