// The shell's own page-facing modules: "event" (listen, unlisten, emit, emit_to) and "window" (the operations
// and queries a page uses on its window). Both act through the Shell interface, so every shell gets the same
// commands. The shell's other modules (webview, path, app, image, menu, tray, resources) are registered without
// commands: their calls are answered "Command {} not found".
//
// Window commands act on the calling window, or on the window named by an optional "label" argument.
#pragma once

#include "shell/router.h"

namespace tovik::shell {

void register_core_commands(PluginCommands& commands);

}  // namespace tovik::shell
