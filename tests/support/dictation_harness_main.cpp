// The real program (entry routine, set-up, dispatcher, the embedded page) with WebKit's mock capture devices, for
// the end-to-end test of dictation: getUserMedia gets WebKit's fake microphone instead of the machine's. The
// program itself never turns them on; this test program does, on every web view as it is realised (before its
// page can ask for the microphone).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/run.h"

namespace {

gboolean enable_mock_capture(GSignalInvocationHint*, guint n_params, const GValue* params, gpointer) {
  if (n_params < 1) return TRUE;
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (widget && WEBKIT_IS_WEB_VIEW(widget))
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget)), TRUE);
  return TRUE;  // stays for every later view
}

}  // namespace

int main() {
  // The widget class is made here so that its "realize" signal exists before the shell builds any window.
  gpointer widget_class = g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, enable_mock_capture, nullptr, nullptr);
  g_type_class_unref(widget_class);
  tovik::app::run();
}
