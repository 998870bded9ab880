// The web view's context menu, cut down to the editing items (see shell/context_menu.h).
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace tovik::shell {

// Shows the view's menus as shell/context_menu.h says from now on. label names the window in the log; it must
// outlive the view.
void follow_context_menu(WebKitWebView* view, const std::string* label);

}  // namespace tovik::shell
