#include "shell/gtk/view_motion.h"

namespace tovik::shell {

void follow_animations_setting(GObject* toolkit_settings, const char* animations_property, GObject* view_settings,
                               const char* view_property) {
  // The binding goes with whichever object goes first; it holds neither alive.
  g_object_bind_property(toolkit_settings, animations_property, view_settings, view_property, G_BINDING_SYNC_CREATE);
}

}  // namespace tovik::shell
