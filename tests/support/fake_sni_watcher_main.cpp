// A status notifier watcher with a host, as a desktop panel runs one, for the end-to-end test of the tray icon.
// Owns "org.kde.StatusNotifierWatcher" on the session bus; prints "watcher ready" once it does, and for every
// item that registers "registered <service>" and then "item <Id> tooltip <tooltip title>" as read back from it, and
// that line again whenever the item announces a new tooltip.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Once main has exported the watcher object and asked for the bus name, everything happens in GLib
// callbacks on a single main loop. A registration call reaches on_call, which answers it and
// starts an asynchronous read of the item's properties; on_properties prints the outcome. A
// tooltip signal goes through the same read, so the first line and later ones have the same form.
// The XML is what GDBus uses to check incoming calls and property reads.
constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

// Holds only the latest registration, since each one overwrites the last; empty means that none
// has arrived yet.
std::string g_items;

// Flushes each line because stdout is fully buffered on a pipe, and a reader would otherwise wait
// while the main loop runs on.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// `id` and `title` point into `props` and `tooltip`, so the line has to be built before those are
// released.
void on_properties(GObject* source, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!reply) {
    say(std::string("item unreadable ") + (err ? err->message : ""));
    g_clear_error(&err);
    return;
  }
  GVariant* props = nullptr;
  g_variant_get(reply, "(@a{sv})", &props);
  const char* id = "";
  const char* title = "";
  GVariant* tooltip = nullptr;
  g_variant_lookup(props, "Id", "&s", &id);
  // Child 2 of the (sa(iiay)ss) tuple is the title, after the icon name and the pixmaps. A missing
  // or differently typed tooltip leaves it empty.
  if (g_variant_lookup(props, "ToolTip", "@(sa(iiay)ss)", &tooltip)) g_variant_get_child(tooltip, 2, "&s", &title);
  say(std::string("item ") + id + " tooltip " + title);
  if (tooltip) g_variant_unref(tooltip);
  g_variant_unref(props);
  g_variant_unref(reply);
}

void read_item(GDBusConnection* bus, const std::string& service) {
  g_dbus_connection_call(bus, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_properties, nullptr);
}

void on_new_tooltip(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant*,
                    gpointer) {
  read_item(bus, sender);
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const char* service = "";
  g_variant_get(params, "(&s)", &service);
  std::string name = service;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) != "RegisterStatusNotifierItem") return;
  say("registered " + name);
  g_items = name;
  // A service starting with '/' is an object path, not a bus name, so the caller's own unique name
  // is addressed instead.
  read_item(bus, name[0] == '/' ? sender : name);
  // The item's signals come from its unique name.
  g_dbus_connection_signal_subscribe(bus, sender, "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem",
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_new_tooltip, nullptr, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  std::string n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  const gchar* items[] = {g_items.c_str(), nullptr};
  // The explicit length gives an empty list before any registration, instead of a list holding one
  // empty string.
  return g_variant_new_strv(items, g_items.empty() ? 0 : 1);
}

const GDBusInterfaceVTable kVTable = {on_call, on_property, nullptr, {}};

}  // namespace

int main() {
  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &err);
  GDBusConnection* bus = node ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err) : nullptr;
  // The object is exported before the name is requested, so a client that sees the name appear can
  // call it at once.
  if (!bus || !g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable, nullptr,
                                                 nullptr, &err)) {
    std::fprintf(stderr, "watcher failed: %s\n", err ? err->message : "");
    return 1;
  }
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) { say("watcher ready"); },
      [](GDBusConnection*, const gchar*, gpointer) {
        // Without queueing, a name that already has an owner ends up here immediately, and the
        // process exits with 1 instead of waiting.
        say("watcher name lost");
        std::exit(1);
      },
      nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
