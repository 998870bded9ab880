// A drop target for the end-to-end drag-out tests: a small undecorated window at a given point of the screen that
// takes a "text/uri-list" with copy. Usage: tovik_drop_target <x> <y>
// It prints "drop-target ready" once shown, "drop-target enter" when a drag first moves over it (again after it
// left), and "drop-target dropped <uri>..." for a drop.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool g_inside = false;

gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer) {
  if (!g_inside) {
    g_inside = true;
    std::printf("drop-target enter\n");
    std::fflush(stdout);
  }
  return FALSE;
}

void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer) { g_inside = false; }

void on_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::printf("drop-target dropped");
  for (gchar** u = uris; u && *u; ++u) std::printf(" %s", *u);
  std::printf("\n");
  std::fflush(stdout);
  g_strfreev(uris);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("drop-target ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: tovik_drop_target <x> <y>\n");
    return 2;
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
  gtk_window_move(GTK_WINDOW(win), std::atoi(argv[1]), std::atoi(argv[2]));
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drop here"));
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(box, GTK_DEST_DEFAULT_ALL, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(box, "drag-leave", G_CALLBACK(on_leave), nullptr);
  g_signal_connect(box, "drag-data-received", G_CALLBACK(on_received), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
