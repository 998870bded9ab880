// What a window's page asks of the native side: its command calls (script messages with a reply, routed through
// the shell's command dispatch and answered on the main thread), the app scheme (the embedded assets, with the
// configured Content-Security-Policy on HTML) and the asset scheme (local files inside the configured scope).
//
// GTK signal handlers and URI scheme handlers: they run on the main thread.
#pragma once

#include <webkit2/webkit2.h>

namespace tovik::shell {

// The script message handler of a window's content manager; `data` is the window's GtkWindowEntry.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

// The app scheme's handler; `data` is the GtkShell::Impl.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);

// The asset scheme's handler; `data` is the GtkShell::Impl.
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data);

}  // namespace tovik::shell
