#include "shell/gtk/window_frame.h"

#include <algorithm>
#include <cmath>

namespace tovik::shell {

namespace {

// The grips' reach into the window, in logical pixels: a few pixels along each edge, a little more at the corners,
// where a diagonal resize is aimed at.
constexpr int kEdgeGrip = 4;
constexpr int kCornerGrip = 12;

struct Grip {
  GdkWindowEdge edge;
  GtkAlign halign, valign;
  int width, height;  // -1: the whole side
  GdkCursorType cursor;
};

// The corners come last, so that they lie above the sides they overlap.
constexpr Grip kGrips[] = {
    {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdgeGrip, GDK_TOP_SIDE},
    {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdgeGrip, GDK_BOTTOM_SIDE},
    {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, kEdgeGrip, -1, GDK_LEFT_SIDE},
    {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, kEdgeGrip, -1, GDK_RIGHT_SIDE},
    {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, kCornerGrip, kCornerGrip, GDK_TOP_LEFT_CORNER},
    {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, kCornerGrip, kCornerGrip, GDK_TOP_RIGHT_CORNER},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, kCornerGrip, kCornerGrip, GDK_BOTTOM_LEFT_CORNER},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, kCornerGrip, kCornerGrip, GDK_BOTTOM_RIGHT_CORNER},
};

void on_grip_realized(GtkWidget* grip, gpointer data) {
  const auto* g = static_cast<const Grip*>(data);
  GdkCursor* cursor = gdk_cursor_new_for_display(gtk_widget_get_display(grip), g->cursor);
  gdk_window_set_cursor(gtk_widget_get_window(grip), cursor);
  if (cursor) g_object_unref(cursor);
}

gboolean on_grip_pressed(GtkWidget* grip, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const auto* g = static_cast<const Grip*>(data);
  gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(grip)), g->edge, static_cast<gint>(event->button),
                               static_cast<gint>(std::lround(event->x_root)),
                               static_cast<gint>(std::lround(event->y_root)), event->time);
  return TRUE;
}

constexpr GdkWindowState kSizedByDesktop =
    static_cast<GdkWindowState>(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);

void show_grips(GtkWindowEntry& e, GdkWindowState state) {
  const bool on = !gtk_window_get_decorated(GTK_WINDOW(e.window)) && (state & kSizedByDesktop) == 0;
  for (GtkWidget* grip : e.grips) gtk_widget_set_visible(grip, on);
}

GdkWindowState window_state_of(GtkWidget* window) {
  GdkWindow* gw = gtk_widget_get_window(window);
  return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

gboolean on_state_changed(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  show_grips(*static_cast<GtkWindowEntry*>(data), event->new_window_state);
  return FALSE;
}

void on_decorated_changed(GObject*, GParamSpec*, gpointer data) {
  auto* e = static_cast<GtkWindowEntry*>(data);
  show_grips(*e, window_state_of(e->window));
}

WindowBox work_area(GdkMonitor* monitor) {
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

int to_int(double v) { return static_cast<int>(std::lround(v)); }

// The smallest and largest sizes of a window the user may resize, from its configuration; the smallest no larger
// than the area it must fit.
void apply_size_limits(GtkWindowEntry& e, const WindowBox& area) {
  const auto& c = e.config;
  if (!c.resizable || !(c.min_width || c.min_height || c.max_width || c.max_height)) return;
  GdkGeometry geo{};
  int mask = 0;
  if (c.min_width || c.min_height) {
    geo.min_width = std::min(to_int(c.min_width.value_or(0)), area.width);
    geo.min_height = std::min(to_int(c.min_height.value_or(0)), area.height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    geo.max_width = to_int(c.max_width.value_or(G_MAXSHORT));
    geo.max_height = to_int(c.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(e.window), nullptr, &geo, static_cast<GdkWindowHints>(mask));
}

// The monitor a window not yet shown will come up on: the one at its configured place, the pointer's for a centred
// window (as the toolkit centres), otherwise the primary one.
GdkMonitor* expected_monitor(const GtkWindowEntry& e) {
  GdkDisplay* display = gtk_widget_get_display(e.window);
  if (gdk_display_get_n_monitors(display) == 0) return nullptr;
  if (e.config.x && e.config.y)
    return gdk_display_get_monitor_at_point(display, to_int(*e.config.x), to_int(*e.config.y));
  if (e.config.center) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      return gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_monitor(display, 0);
}

// The window as the desktop shows it, its frame included, and how much larger the frame is than the window's own
// size (nothing for a window without a frame of the desktop's).
struct Placed {
  WindowBox frame;
  int extra_width = 0, extra_height = 0;
};

Placed placed(GtkWidget* window) {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  return {{frame.x, frame.y, frame.width, frame.height},
          std::max(frame.width - width, 0),
          std::max(frame.height - height, 0)};
}

// The window is on screen: on its first monitor it is fitted inside the work area; on a later one it is shrunk
// only when larger than that monitor's work area. A maximised or full-screen window is the desktop's to size.
void refit(GtkWindowEntry& e) {
  GtkWidget* w = e.window;
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw || !gtk_widget_get_mapped(w) || (gdk_window_get_state(gw) & kSizedByDesktop) != 0) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(w), gw);
  if (!monitor || monitor == e.monitor) return;
  const bool first = e.monitor == nullptr;
  e.monitor = monitor;
  const WindowBox area = work_area(monitor);
  apply_size_limits(e, area);
  const Placed now = placed(w);
  WindowBox fitted = first ? fit_inside(now.frame, area) : fit_after_move(now.frame, area);
  // A window of a fixed size keeps it: only its place changes.
  if (!e.config.resizable) {
    fitted.width = now.frame.width;
    fitted.height = now.frame.height;
  }
  if (fitted == now.frame) return;
  if (fitted.width != now.frame.width || fitted.height != now.frame.height)
    gtk_window_resize(GTK_WINDOW(w), fitted.width - now.extra_width, fitted.height - now.extra_height);
  if (fitted.x != now.frame.x || fitted.y != now.frame.y) gtk_window_move(GTK_WINDOW(w), fitted.x, fitted.y);
}

gboolean on_configured(GtkWidget*, GdkEventConfigure*, gpointer data) {
  refit(*static_cast<GtkWindowEntry*>(data));
  return FALSE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  refit(*static_cast<GtkWindowEntry*>(data));
  return FALSE;
}

}  // namespace

GtkWidget* framed_content(GtkWindowEntry& e) {
  GtkWidget* view = GTK_WIDGET(e.view);
  if (!e.config.resizable) return view;
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  for (const Grip& g : kGrips) {
    GtkWidget* grip = gtk_event_box_new();
    gtk_widget_set_halign(grip, g.halign);
    gtk_widget_set_valign(grip, g.valign);
    gtk_widget_set_size_request(grip, g.width, g.height);
    g_signal_connect(grip, "realize", G_CALLBACK(on_grip_realized), const_cast<Grip*>(&g));
    g_signal_connect(grip, "button-press-event", G_CALLBACK(on_grip_pressed), const_cast<Grip*>(&g));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), grip);
    e.grips.push_back(grip);
  }
  g_signal_connect(e.window, "window-state-event", G_CALLBACK(on_state_changed), &e);
  g_signal_connect(e.window, "notify::decorated", G_CALLBACK(on_decorated_changed), &e);
  show_grips(e, window_state_of(e.window));
  gtk_widget_show(overlay);
  return overlay;
}

void fit_new_window(GtkWindowEntry& e) {
  const auto& c = e.config;
  GtkWindow* w = GTK_WINDOW(e.window);
  const bool placed_at = c.x && c.y;
  if (GdkMonitor* monitor = expected_monitor(e)) {
    const WindowBox area = work_area(monitor);
    apply_size_limits(e, area);
    WindowBox box = fit_inside(
        {placed_at ? to_int(*c.x) : area.x, placed_at ? to_int(*c.y) : area.y, to_int(c.width), to_int(c.height)},
        area);
    if (c.center && !placed_at) {
      box.x = area.x + (area.width - box.width) / 2;
      box.y = area.y + (area.height - box.height) / 2;
    }
    gtk_window_set_default_size(w, box.width, box.height);
    if (placed_at || c.center) gtk_window_move(w, box.x, box.y);
  } else {
    // No monitor to fit: the configuration as it stands.
    apply_size_limits(e, {0, 0, G_MAXINT, G_MAXINT});
    gtk_window_set_default_size(w, to_int(c.width), to_int(c.height));
    if (placed_at) gtk_window_move(w, to_int(*c.x), to_int(*c.y));
    else if (c.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  g_signal_connect(e.window, "configure-event", G_CALLBACK(on_configured), &e);
  g_signal_connect(e.window, "map-event", G_CALLBACK(on_mapped), &e);
}

WindowBox fit_request(GtkWidget* window, WindowBox box) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (gdk_display_get_n_monitors(display) == 0) return box;
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, box.x + box.width / 2, box.y + box.height / 2);
  return monitor ? fit_inside(box, work_area(monitor)) : box;
}

}  // namespace tovik::shell
