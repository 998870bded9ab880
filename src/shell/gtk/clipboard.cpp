// Reading the list of files a file manager's Copy left on the CLIPBOARD selection. The selection's owner is
// another program: its answer comes through the toolkit's callbacks, never by spinning a loop of our own inside a
// page's call. "text/uri-list" is asked first; when it gives no local file, the desktop's own list.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/file_drop.h"
#include "shell/gtk/gtk_shell.h"

namespace tovik::shell {
namespace {

using ClipboardFilesDone = std::function<void(Result<std::vector<std::string>>)>;

// One read in flight; freed with its answer. The toolkit answers every request once, with no data when the owner
// refuses the type or never replies.
struct ClipboardFilesRead {
  ClipboardFilesDone done;
};

std::string_view selection_bytes(GtkSelectionData* data) {
  if (data == nullptr) return {};
  const gint length = gtk_selection_data_get_length(data);
  const guchar* bytes = gtk_selection_data_get_data(data);
  if (bytes == nullptr || length <= 0) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)};
}

void on_clipboard_copied_files(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<ClipboardFilesRead> read(static_cast<ClipboardFilesRead*>(user));
  read->done(local_paths_from_copied_files(selection_bytes(data)));
}

void on_clipboard_uri_list(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user) {
  auto paths = local_paths_from_uri_list(selection_bytes(data));
  if (paths.empty()) {
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("x-special/gnome-copied-files"),
                                   on_clipboard_copied_files, user);
    return;
  }
  std::unique_ptr<ClipboardFilesRead> read(static_cast<ClipboardFilesRead*>(user));
  read->done(std::move(paths));
}

}  // namespace

void GtkShell::read_clipboard_file_paths(std::function<void(Result<std::vector<std::string>>)> done) {
  if (!on_main_thread()) {
    post_main([this, done = std::move(done)]() mutable { read_clipboard_file_paths(std::move(done)); });
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (!clipboard) {
    done(fail("Unknown error while interacting with the clipboard: the display has no clipboard"));
    return;
  }
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"), on_clipboard_uri_list,
                                 new ClipboardFilesRead{std::move(done)});
}

}  // namespace tovik::shell
