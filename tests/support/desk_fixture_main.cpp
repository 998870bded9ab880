// Other programs of the desktop, for the end-to-end window tests. Runs until it is ended.
//
//   tovik_desk_fixture panel <height>   a dock along the bottom of the screen that reserves <height> pixels
//                                       (_NET_WM_STRUT_PARTIAL), as a desktop panel does; prints "panel ready"
//                                       once it is on screen
//   tovik_desk_fixture image <w> <h>    owns the CLIPBOARD selection with a <w>x<h> picture, as an image viewer's
//                                       "Copy" does; prints "clipboard ready" once it owns it
//   tovik_desk_fixture files <path>...  owns the CLIPBOARD selection with a list of files (text/uri-list and
//                                       x-special/gnome-copied-files), as a file manager's "Copy" does; prints
//                                       "clipboard ready" once it owns it
//   tovik_desk_fixture tray             a notification area of the XEmbed kind (a system tray manager); prints
//                                       "tray ready" once it manages the screen's tray, "tray docked" for every
//                                       icon it takes in, and "tray icon at <x> <y>" with the middle of an icon
//                                       on the screen whenever the icon is laid out
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

gboolean on_panel_mapped(GtkWidget*, GdkEvent*, gpointer) {
  say("panel ready");
  return FALSE;
}

void reserve_bottom(GtkWidget* win, int width, int height) {
  GdkWindow* gw = gtk_widget_get_window(win);
  // left, right, top, bottom, then the start and end of each edge's strut.
  const gulong partial[12] = {0, 0, 0, static_cast<gulong>(height),   0, 0, 0, 0,
                              0, 0, 0, static_cast<gulong>(width - 1)};
  gdk_property_change(gw, gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(partial), 12);
  gdk_property_change(gw, gdk_atom_intern_static_string("_NET_WM_STRUT"), gdk_atom_intern_static_string("CARDINAL"), 32,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(partial), 4);
}

int panel(int height) {
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), screen.width, height);
  gtk_window_move(GTK_WINDOW(win), screen.x, screen.y + screen.height - height);
  gtk_container_add(GTK_CONTAINER(win), gtk_label_new("panel"));
  gtk_widget_realize(win);
  reserve_bottom(win, screen.width, height);
  g_signal_connect(win, "map-event", G_CALLBACK(on_panel_mapped), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

int image(int width, int height) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(picture, 0x3366ccff);
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), picture);
  g_object_unref(picture);
  say("clipboard ready");
  gtk_main();
  return 0;
}

// The copied files' URIs, for whoever asks for the clipboard's contents.
std::vector<std::string> copied_uris;

void give_files(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == 0) {
    std::vector<gchar*> uris;
    for (auto& u : copied_uris) uris.push_back(u.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
    return;
  }
  std::string text = "copy";
  for (auto& u : copied_uris) text += "\n" + u;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

int files(int count, char** paths) {
  for (int i = 0; i < count; i++) {
    gchar* uri = g_filename_to_uri(paths[i], nullptr, nullptr);
    copied_uris.emplace_back(uri);
    g_free(uri);
  }
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0},
                                     {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 1}};
  gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 2, give_files, nullptr, nullptr);
  say("clipboard ready");
  gtk_main();
  return 0;
}

void on_icon_allocated(GtkWidget* socket, GdkRectangle* area, gpointer) {
  if (area->width < 2 || area->height < 2) return;
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(socket)), &x, &y);
  std::printf("tray icon at %d %d\n", x + area->x + area->width / 2, y + area->y + area->height / 2);
  std::fflush(stdout);
}

// An icon asks to be docked with a client message to the manager's window (opcode 0: SYSTEM_TRAY_REQUEST_DOCK);
// the icon's window goes into a socket of the tray.
GdkFilterReturn on_tray_message(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* ev = static_cast<XEvent*>(xevent);
  static const Atom opcode = gdk_x11_get_xatom_by_name("_NET_SYSTEM_TRAY_OPCODE");
  if (ev->type != ClientMessage || ev->xclient.message_type != opcode || ev->xclient.data.l[1] != 0)
    return GDK_FILTER_CONTINUE;
  GtkWidget* socket = gtk_socket_new();
  g_signal_connect(socket, "size-allocate", G_CALLBACK(on_icon_allocated), nullptr);
  gtk_box_pack_start(GTK_BOX(data), socket, FALSE, FALSE, 0);
  gtk_widget_show(socket);
  gtk_socket_add_id(GTK_SOCKET(socket), static_cast<Window>(ev->xclient.data.l[2]));
  say("tray docked");
  return GDK_FILTER_REMOVE;
}

int tray() {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 120, 32);
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_widget_show_all(win);
  GdkWindow* gw = gtk_widget_get_window(win);
  Display* x = GDK_WINDOW_XDISPLAY(gw);
  const Window manager = GDK_WINDOW_XID(gw);
  const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
  const Time now = gdk_x11_get_server_time(gw);
  XSetSelectionOwner(x, selection, manager, now);
  if (XGetSelectionOwner(x, selection) != manager) {
    std::fprintf(stderr, "tray: another tray manages the screen\n");
    return 1;
  }
  gdk_window_add_filter(gw, on_tray_message, box);
  // Icons already waiting for a tray hear of this one.
  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = DefaultRootWindow(x);
  announce.xclient.message_type = XInternAtom(x, "MANAGER", False);
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = static_cast<long>(now);
  announce.xclient.data.l[1] = static_cast<long>(selection);
  announce.xclient.data.l[2] = static_cast<long>(manager);
  XSendEvent(x, DefaultRootWindow(x), False, StructureNotifyMask, &announce);
  XFlush(x);
  say("tray ready");
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (argc == 3 && std::strcmp(argv[1], "panel") == 0) return panel(std::atoi(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "image") == 0) return image(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "files") == 0) return files(argc - 2, argv + 2);
  if (argc == 2 && std::strcmp(argv[1], "tray") == 0) return tray();
  std::fprintf(stderr, "usage: tovik_desk_fixture panel <height> | image <width> <height> | files <path>... | tray\n");
  return 2;
}
