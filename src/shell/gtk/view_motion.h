// The web views' own smooth scrolling follows the desktop's animations setting. The engine answers a page's
// prefers-reduced-motion from the toolkit's "gtk-enable-animations", and the page's style then moves nothing; the
// views' smooth scrolling is the engine's own and follows no style, so it is switched with the same setting.
#pragma once

#include <glib-object.h>

namespace tovik::shell {

// The toolkit's setting (of GtkSettings) and the views' one (of WebKitSettings) that follows it.
inline constexpr const char* kAnimationsSetting = "gtk-enable-animations";
inline constexpr const char* kSmoothScrollingSetting = "enable-smooth-scrolling";

// Keeps the boolean view_property of view_settings equal to the boolean animations_property of toolkit_settings:
// set now, and again on every change, until either object goes. In the program: the toolkit's settings with
// kAnimationsSetting and the views' settings with kSmoothScrollingSetting. On the main thread.
void follow_animations_setting(GObject* toolkit_settings, const char* animations_property, GObject* view_settings,
                               const char* view_property);

}  // namespace tovik::shell
