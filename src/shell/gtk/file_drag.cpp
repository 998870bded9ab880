// The drag of one local file out of a window: a GTK drag from the window's web view, offering the file as a
// "text/uri-list" with copy as the only action. WebKit connects its own handlers to the same view for the page's
// drags; each side answers only for its own drag context.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace tovik::shell {
namespace {

// One drag in flight; freed when the drag ends.
struct FileDrag {
  // Holds a reference taken in start_file_drag, so the view is still there when on_end disconnects
  // the handlers.
  GtkWidget* view = nullptr;
  // Only compared, to tell this drag's signals from those of other drags on the view.
  GdkDragContext* context = nullptr;
  std::string uri;
  std::shared_ptr<DragAnswerSlot> slot;
  // Set by "drag-failed", which GTK emits before "drag-end", where it is read.
  bool failed = false;
  // Kept for disconnecting: the view can outlive the drag, and a handler left on it would be
  // called with a freed FileDrag.
  gulong data_get = 0, failed_handler = 0, end = 0;
};

void on_data_get(GtkWidget*, GdkDragContext* context, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* drag = static_cast<FileDrag*>(user);
  if (context != drag->context) return;
  // The list ends with a null pointer, as GTK expects.
  gchar* uris[] = {drag->uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

gboolean on_failed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer user) {
  auto* drag = static_cast<FileDrag*>(user);
  if (context == drag->context) drag->failed = true;
  // FALSE lets other handlers and GTK's own failure animation run, whichever drag this was.
  return FALSE;
}

void on_end(GtkWidget*, GdkDragContext* context, gpointer user) {
  auto* drag = static_cast<FileDrag*>(user);
  if (context != drag->context) return;
  // Answers first, then disconnects all three handlers, and only then drops the view and the
  // record they use. GObject allows a handler to disconnect itself while it runs.
  drag_result_name(*drag->slot, drag->failed);
  g_signal_handler_disconnect(drag->view, drag->data_get);
  g_signal_handler_disconnect(drag->view, drag->failed_handler);
  g_signal_handler_disconnect(drag->view, drag->end);
  g_object_unref(drag->view);
  delete drag;
}

GdkPixbuf* drag_image(const FileDragRequest& request) {
  const auto w = request.image_width, h = request.image_height;
  // Four bytes a pixel: a 2 by 3 image must have exactly 24. On a mismatch the drag goes on
  // without an image of its own.
  if (w == 0 || h == 0 || request.image_rgba.size() != std::size_t{w} * h * 4) return nullptr;
  // Copies the pixels, so the image does not depend on the request; the pixbuf keeps its own
  // reference to the copy.
  GBytes* bytes = g_bytes_new(request.image_rgba.data(), request.image_rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                                static_cast<int>(h), static_cast<int>(w * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

void GtkShell::start_file_drag(std::string_view window, FileDragRequest request, std::shared_ptr<DragAnswerSlot> slot) {
  // Uses slot by reference, so it serves only until slot is moved into the drag; the later failure
  // answers through drag->slot.
  auto refuse = [&slot](std::string reason) { (void)slot->send(fail("native_drag_failed:{}", reason)); };
  if (!on_main_thread()) return refuse("a drag starts on the main thread");
  GtkWindowEntry* entry = impl_->entry(window);
  if (!entry) return refuse(fmt::format("window not found: {}", window));
  GtkWidget* view = GTK_WIDGET(entry->view);
  GdkWindow* surface = gtk_widget_get_window(view);
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!surface || !pointer) return refuse("the window has no pointer to drag with");

  // The button state at this moment: a press that has already ended starts no drag.
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(surface, pointer, &x, &y, &mask);
  // Answered like a drag that ended in failure, not as an error.
  if ((mask & GDK_BUTTON1_MASK) == 0) return drag_result_name(*slot, true);

  GError* error = nullptr;
  // Needs an absolute path and escapes it as a URI; the returned string is ours to free.
  gchar* uri = g_filename_to_uri(request.path.c_str(), nullptr, &error);
  if (!uri) {
    std::string reason = error ? error->message : "the path has no file URI";
    if (error) g_error_free(error);
    return refuse(std::move(reason));
  }
  auto drag = std::make_unique<FileDrag>();
  drag->view = GTK_WIDGET(g_object_ref(view));
  drag->uri = uri;
  g_free(uri);
  drag->slot = std::move(slot);

  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // Button 1 is the one found pressed above. No event is passed, so the start point comes from x
  // and y.
  GdkDragContext* context = gtk_drag_begin_with_coordinates(view, targets, GDK_ACTION_COPY, 1, nullptr, x, y);
  gtk_target_list_unref(targets);
  if (!context) {
    // FileDrag has no destructor that drops the view, so the reference is released by hand before
    // the unique_ptr frees the record.
    g_object_unref(drag->view);
    (void)drag->slot->send(fail("native_drag_failed:the drag could not begin"));
    return;
  }
  drag->context = context;
  if (GdkPixbuf* image = drag_image(request)) {
    gtk_drag_set_icon_pixbuf(context, image, 0, 0);
    g_object_unref(image);
  }
  // From here the record belongs to the signal handlers, and on_end deletes it.
  FileDrag* raw = drag.release();
  raw->data_get = g_signal_connect(view, "drag-data-get", G_CALLBACK(on_data_get), raw);
  raw->failed_handler = g_signal_connect(view, "drag-failed", G_CALLBACK(on_failed), raw);
  raw->end = g_signal_connect(view, "drag-end", G_CALLBACK(on_end), raw);
}

}  // namespace tovik::shell
