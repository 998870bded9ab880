/*
 * Shows file choosers and message boxes without blocking: each call builds a dialog, shows it and
 * returns, and the answer comes later through the caller's callback. The callback travels in a
 * heap-allocated holder passed as the signal's user data; the response handler calls it, then
 * deletes the holder and disposes of the dialog. Both choosers share one construction path, which
 * finds the parent window by its role, and then get their starting location. They are let go from
 * an idle callback, while a message box is destroyed within its own response handler.
 */
#include "shell/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>

namespace tovik::shell {
namespace {

// Carries a callback through GTK's untyped user data pointer. The response handler owns it and
// deletes it after the call.
template <typename Done>
struct Pending {
  Done done;
};

// A chooser answered from the keyboard (Enter in its location entry) answers while the key's event is still on its
// way through the dialog's widgets; destroyed there, the rest of that event reaches widgets already unrealized (a
// "gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT ...' failed" each). It is let go once the loop is idle.
void release_later(GtkNativeDialog* dialog) {
  // The reference dropped here is the one the chooser's creation returned. Removing the source
  // after one run keeps it from being dropped twice.
  g_idle_add(
      [](gpointer d) -> gboolean {
        g_object_unref(d);
        return G_SOURCE_REMOVE;
      },
      dialog);
}

// Extensions come without their dot: "png" becomes the pattern "*.png", while ".png" would give
// "*..png".
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // The chooser takes over the filter's floating reference, so there is no unref here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// An existing directory becomes the starting folder in either mode. Any other path is split when
// saving, as the file may not exist yet: "/home/u/new.txt" gives the folder "/home/u" and the
// suggested name "new.txt". When opening, it is preselected as a file.
void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& path, bool saving) {
  if (!path) return;
  std::filesystem::path p(*path);
  std::error_code ec;
  // With the error code overload, a path that can't be examined counts as no directory instead of
  // throwing.
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
  } else if (saving) {
    // A bare name such as "new.txt" has no parent, so the chooser keeps its own folder and only
    // the name is filled in.
    if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
}

// The shown window whose role is the label (each window's role is its label); null when there is none.
GtkWindow* window_labelled(const std::string& label) {
  if (label.empty()) return nullptr;
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it && !found; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    const char* role = gtk_window_get_role(w);
    // A window may have no role, so the null test has to come before the comparison.
    if (role && label == role && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  // Frees only the list's nodes; the windows still belong to GTK, and the one returned carries no
  // reference of its own.
  g_list_free(all);
  return found;
}

// A dialog belongs to the window that asked for it: on top of it and modal to it, so that the window takes no input
// (a message sent without the files being picked) until the dialog is answered.
GtkFileChooserNative* make_chooser(const FileDialogOptions& o, GtkFileChooserAction action, const char* accept) {
  // A null title or accept label leaves GTK's default in place, and a null parent gives a dialog
  // tied to no window.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(o.title ? o.title->c_str() : nullptr,
                                                             window_labelled(o.parent_window), action, accept, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* chooser = GTK_FILE_CHOOSER(native);
  add_filters(chooser, o.filters);
  gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  return native;
}

}  // namespace

// The callback gets no value when the dialog is cancelled or closed, and a list of paths when it
// is accepted. With multiple selection off, that list holds at most one path.
void GtkDialogs::pick_open(FileDialogOptions o, std::function<void(std::optional<std::vector<std::string>>)> done) {
  auto action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = make_chooser(o, action, nullptr);
  apply_default_path(GTK_FILE_CHOOSER(native), o.default_path, false);
  using Done = std::function<void(std::optional<std::vector<std::string>>)>;
  auto* pending = new Pending<Done>{std::move(done)};
  // The plus sign turns the lambda into a plain function pointer, which the C callback needs. It
  // can capture nothing, so its state comes in through the data pointer.
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending<Done>*>(data);
                     std::optional<std::vector<std::string>> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // Set before the names are read, so that an accepted dialog without local
                       // file names gives an empty list and not the value that means cancelled.
                       paths.emplace();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* it = files; it; it = it->next) {
                         paths->emplace_back(static_cast<char*>(it->data));
                         // Both the strings and the list are ours to free: each name is copied and
                         // released in the loop, the nodes after it.
                         g_free(it->data);
                       }
                       g_slist_free(files);
                     }
                     // The callback lives inside the holder, so the holder may be deleted only
                     // once the call has returned.
                     p->done(std::move(paths));
                     delete p;
                     release_later(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkDialogs::pick_save(FileDialogOptions o, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* native = make_chooser(o, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr);
  // GTK asks before an existing file is chosen, so a path that reaches the callback has already
  // been confirmed by the user.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
  apply_default_path(GTK_FILE_CHOOSER(native), o.default_path, true);
  using Done = std::function<void(std::optional<std::string>)>;
  auto* pending = new Pending<Done>{std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending<Done>*>(data);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The name is null when the choice has no local path; the callback then
                       // gets no value, just as on cancel.
                       if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = name;
                         g_free(name);
                       }
                     }
                     p->done(std::move(path));
                     delete p;
                     release_later(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkDialogs::message(MessageDialogOptions o, std::function<void(bool)> done) {
  // Any kind other than "error" or "warning", an unknown one included, is shown as information.
  GtkMessageType type = o.kind == "error"     ? GTK_MESSAGE_ERROR
                        : o.kind == "warning" ? GTK_MESSAGE_WARNING
                                              : GTK_MESSAGE_INFO;
  GtkButtonsType buttons = o.buttons == MessageButtons::YesNo      ? GTK_BUTTONS_YES_NO
                           : o.buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                   : GTK_BUTTONS_OK;
  // The text goes in as an argument to "%s", so a message like "100% done" is shown literally and
  // not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      window_labelled(o.parent_window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type, buttons, "%s", o.message.c_str());
  if (o.title) gtk_window_set_title(GTK_WINDOW(dialog), o.title->c_str());
  using Done = std::function<void(bool)>;
  auto* pending = new Pending<Done>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending<Done>*>(data);
                     // Only OK and Yes count as agreement. Cancel, No and closing the box all give
                     // false, even when OK is its single button.
                     p->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

}  // namespace tovik::shell
