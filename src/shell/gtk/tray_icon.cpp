/*
 * Shows a tray icon in one of two ways and turns clicks on it into TrayIconEvents. create first
 * tries a StatusNotifierItem on the session bus, if a watcher there has a host, and falls back to
 * a GtkStatusIcon if an X11 system tray is present. With neither, it still returns an icon, of
 * kind NoIcon. Both ways share one Impl: its spec answers the property reads and its deliver
 * passes on the clicks. The bus item is driven by calls from the panel and by the watch on the
 * watcher's name, the status icon by GTK button signals, so both need a running main loop.
 */
#include "shell/gtk/tray_icon.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.h"

namespace tovik::shell {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib::shell::tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Limits each bus call made here. The synchronous ones, during create, can hold the calling thread
// this long each.
constexpr int kWatcherTimeoutMs = 2000;

// GDBus checks incoming calls against this description before on_item_call sees them, so the
// argument types here and the g_variant_get format there must change together. The same holds for
// the property types and what property() builds.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

// The bus object, the name watch and the button signals all keep this object's address as their
// user data, so it must stay in one place on the heap; only the unique_ptr to it is moved.
struct GtkTrayIcon::Impl {
  // Not owned; deliver dereferences it on each event that has a handler, so the shell must outlive
  // the icon.
  Shell* shell = nullptr;
  TrayIconSpec spec;
  // Stays NoIcon until one of the two ways has started.
  Kind kind = Kind::NoIcon;

  // StatusNotifierItem
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint watch_id = 0;
  // Filled before the name is requested, so it can be set although the item did not start.
  std::string bus_name;

  // GtkStatusIcon
  GObject* status_icon = nullptr;

  // The watch and the exported object go before the connection they live on, so that neither calls
  // back into a destroyed Impl. Each field is tested because a start that failed midway leaves the
  // later ones unset.
  ~Impl() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (bus && object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    if (status_icon) g_object_unref(status_icon);
  }

  // Without a handler in the spec, the event is dropped.
  void deliver(TrayIconEvent ev) {
    if (spec.on_event) spec.on_event(*shell, ev);
  }

  // ARGB32 in network byte order, as the item's pixmaps are.
  GVariant* pixmaps() const {
    // Makes a list with one image. The spec's RGBA bytes are reordered to ARGB, so a pixel 10, 20,
    // 30, 255 becomes 255, 10, 20, 30.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    const auto& icon = spec.icon;
    std::vector<std::uint8_t> argb(icon.rgba.size());
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
      argb[i] = icon.rgba[i + 3];
      argb[i + 1] = icon.rgba[i];
      argb[i + 2] = icon.rgba[i + 1];
      argb[i + 3] = icon.rgba[i + 2];
    }
    // Copies the bytes, so argb may go at the end of the function. The builder takes over the new
    // value's floating reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height), bytes);
    return g_variant_builder_end(&list);
  }

  // Reads the spec at each call, so a changed tooltip is seen at the next read. Returns null for a
  // name it does not know, which on_item_property turns into a D-Bus error.
  GVariant* property(const char* name) const {
    std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(spec.id.c_str());
    // A GVariant string cannot be null, so an unset application name is sent as an empty one.
    if (n == "Title") return g_variant_new_string(g_get_application_name() ? g_get_application_name() : "");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string("");
    if (n == "IconPixmap") return pixmaps();
    if (n == "ToolTip") {
      // The fields are icon name, icon images, title and text; the tooltip is sent as the title.
      GVariant* none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
      return g_variant_new("(s@a(iiay)ss)", "", none, spec.tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // An object path cannot be empty, so the property needs some valid path even though no menu is
    // exported here.
    if (n == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    return nullptr;
  }

  void register_with_watcher() {
    // Asynchronous, so a slow watcher does not hold the main loop. The callback gets no user data,
    // so a reply that comes after the icon is gone touches none of its state. A failure is only
    // logged: the item stays exported, and the watch registers it again when the watcher returns.
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kWatcherTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (reply) {
            log::info(kTarget, "tray icon registered with the status notifier watcher");
            g_variant_unref(reply);
          } else {
            log::warn(kTarget, "tray icon registration failed (continuing)",
                      {{"error", err ? err->message : "unknown"}});
            g_clear_error(&err);
          }
        },
        nullptr);
  }
};

namespace {

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                  GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<GtkTrayIcon::Impl*>(data);
  std::string_view m(method);
  // The caller is answered first: what the click does (a quit holds this thread) is not its business.
  if (m == "Scroll") {
    // Scroll takes an integer and a string, which the "(ii)" below would not fit, so it is
    // answered and ignored before the arguments are read.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  gint32 x = 0, y = 0;
  g_variant_get(params, "(ii)", &x, &y);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  TrayIconEvent ev;
  ev.kind = TrayIconEvent::Kind::Click;
  // The panel reports an activation as one call, with no separate press and release, so it becomes
  // a single click with the button up.
  ev.state = TrayIconEvent::ButtonState::Up;
  ev.position = {static_cast<double>(x), static_cast<double>(y)};
  // What is left after Activate and ContextMenu is SecondaryActivate, as Scroll has returned
  // above.
  if (m == "Activate") ev.button = TrayIconEvent::Button::Left;
  else if (m == "ContextMenu") ev.button = TrayIconEvent::Button::Right;
  else ev.button = TrayIconEvent::Button::Middle;
  log::debug(kTarget, "tray icon activated",
             {{"method", m}, {"x", static_cast<std::int64_t>(x)}, {"y", static_cast<std::int64_t>(y)}});
  // Comes last: nothing of impl is read after the handler has run.
  impl->deliver(ev);
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError** error, gpointer data) {
  auto* impl = static_cast<GtkTrayIcon::Impl*>(data);
  GVariant* v = impl->property(name);
  // GDBus requires an error to be set whenever the getter returns null.
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

// There is no setter because the properties in kItemXml are read-only.
const GDBusInterfaceVTable kItemVTable = {on_item_call, on_item_property, nullptr, {}};

// Whether a status notifier watcher runs on the bus with a host that shows items.
bool watcher_has_host(GDBusConnection* bus) {
  // Without auto-start, the question does not launch a watcher. If none runs, the call fails and
  // the answer is false, which sends create on to the X11 tray.
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, &err);
  if (!reply) {
    log::debug(kTarget, "no status notifier watcher", {{"error", err ? err->message : "unknown"}});
    g_clear_error(&err);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  // The property arrives wrapped in a variant of any type, so the type is checked before the
  // boolean is read.
  const bool host = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  return host;
}

// The order matters: the name is owned and the object exported before the watch can announce them,
// so a panel that reacts to the registration finds an item that answers. On failure, whatever is
// already in impl is released by its destructor.
Result<void> start_status_notifier(GtkTrayIcon::Impl& impl, GDBusConnection* bus) {
  GError* err = nullptr;
  static int serial = 0;
  // The counter keeps the names apart within one process: process 4242 asks for a name ending in
  // 4242-1, then 4242-2.
  impl.bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
  GVariant* owned =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", impl.bus_name.c_str(), 4u /* do not queue */),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kWatcherTimeoutMs, nullptr, &err);
  if (!owned) {
    std::string message = err ? err->message : "unknown";
    g_clear_error(&err);
    return fail("request bus name {}: {}", impl.bus_name, message);
  }
  guint32 result = 0;
  g_variant_get(owned, "(u)", &result);
  g_variant_unref(owned);
  // A reply of 1 means this connection is now the primary owner. As the request does not queue, a
  // name held by another connection fails here at once.
  if (result != 1) return fail("request bus name {}: not the owner ({})", impl.bus_name, result);

  impl.node = g_dbus_node_info_new_for_xml(kItemXml, &err);
  if (!impl.node) {
    std::string message = err ? err->message : "unknown";
    g_clear_error(&err);
    return fail("status notifier interface: {}", message);
  }
  // A reference of its own, since create drops the one it holds.
  impl.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  impl.object_id =
      g_dbus_connection_register_object(bus, kItemPath, impl.node->interfaces[0], &kItemVTable, &impl, nullptr, &err);
  if (!impl.object_id) {
    std::string message = err ? err->message : "unknown";
    g_clear_error(&err);
    return fail("export {}: {}", kItemPath, message);
  }
  // Registered now and again whenever the watcher comes back (a restarted desktop panel).
  impl.watch_id = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // Called from the main loop, even if the watcher is already running, so the first
        // registration is sent after this function has returned.
        static_cast<GtkTrayIcon::Impl*>(data)->register_with_watcher();
      },
      nullptr, &impl, nullptr);
  return {};
}

bool x11_system_tray_present() {
  // A tray manager announces itself by owning an X selection named after the screen,
  // _NET_SYSTEM_TRAY_S0 for screen 0. On a display other than X11 there is no such selection to
  // ask for.
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const int screen = gdk_x11_screen_get_screen_number(gdk_screen_get_default());
  G_GNUC_END_IGNORE_DEPRECATIONS
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", screen);
  // False creates the atom if it does not exist yet, so the query below has a valid atom even
  // where no tray has ever run.
  Atom atom = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

// Serves both the press and the release signal. GDK sends a double click as press, release, press,
// double press, release, so the handler gets a DoubleClick in addition to the two ordinary Clicks,
// not in place of them.
gboolean on_status_icon_button(GObject*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<GtkTrayIcon::Impl*>(data);
  TrayIconEvent ev;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      ev.kind = TrayIconEvent::Kind::Click;
      ev.state = TrayIconEvent::ButtonState::Down;
      break;
    case GDK_2BUTTON_PRESS:
      ev.kind = TrayIconEvent::Kind::DoubleClick;
      ev.state = TrayIconEvent::ButtonState::Down;
      break;
    case GDK_BUTTON_RELEASE:
      ev.kind = TrayIconEvent::Kind::Click;
      ev.state = TrayIconEvent::ButtonState::Up;
      break;
    default:
      // Other types, such as a triple press, are left to GTK's further handling.
      return FALSE;
  }
  ev.button = event->button == 1   ? TrayIconEvent::Button::Left
              : event->button == 3 ? TrayIconEvent::Button::Right
                                   : TrayIconEvent::Button::Middle;
  // GDK reports logical coordinates; the event carries device pixels. At scale 2, a click at 700,
  // 12 is delivered as 1400, 24.
  const double scale = event->window ? gdk_window_get_scale_factor(event->window) : 1;
  ev.position = {event->x_root * scale, event->y_root * scale};
  impl->deliver(ev);
  return TRUE;
}

GdkPixbuf* pixbuf_of(const IconImage& icon) {
  // The pixels are copied and the pixbuf holds its own reference to the copy, so it does not
  // depend on the spec. A row is width * 4 bytes, 128 for 32 pixels, with no padding; create has
  // checked that the data has that size.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// The icon keeps the window class the toolkit gives it (the program's). Naming it would unrealize its window and
// realize it again while the tray may be embedding the first one, which leaves the toolkit's count of frozen and
// mapped windows off by one: a "gdk_window_thaw_toplevel_updates" assertion at about every other start.
void start_status_icon(GtkTrayIcon::Impl& impl) {
  GdkPixbuf* pixbuf = pixbuf_of(impl.spec.icon);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_tooltip_text(icon, impl.spec.tooltip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pixbuf);
  // Takes over the reference the constructor returned; the destructor gives it back.
  impl.status_icon = G_OBJECT(icon);
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_status_icon_button), &impl);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_status_icon_button), &impl);
}

}  // namespace

GtkTrayIcon::GtkTrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkTrayIcon::~GtkTrayIcon() = default;

// Fails only for an invalid image. Trouble with the bus or a missing tray is logged, and the
// caller can tell from kind() what came of it.
Result<std::unique_ptr<GtkTrayIcon>> GtkTrayIcon::create(Shell& shell, TrayIconSpec spec) {
  // Four bytes a pixel: a 32 by 32 image must have exactly 4096. The cast makes the product a
  // size_t.
  if (spec.icon.width == 0 || spec.icon.height == 0 ||
      spec.icon.rgba.size() != static_cast<std::size_t>(spec.icon.width) * spec.icon.height * 4)
    return fail("tray icon {}: invalid image", spec.id);
  auto impl = std::make_unique<Impl>();
  impl->shell = &shell;
  impl->spec = std::move(spec);

  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    log::debug(kTarget, "no session bus", {{"error", err ? err->message : "unknown"}});
    g_clear_error(&err);
  }
  if (bus && watcher_has_host(bus)) {
    auto started = start_status_notifier(*impl, bus);
    if (started) impl->kind = Kind::StatusNotifier;
    else log::warn(kTarget, "status notifier item unavailable (continuing)", {{"error", started.error()}});
  }
  if (bus) g_object_unref(bus);
  // Reached both when no host was found and when the bus item failed to start.
  if (impl->kind == Kind::NoIcon && x11_system_tray_present()) {
    start_status_icon(*impl);
    impl->kind = Kind::StatusIcon;
  }
  log::info(kTarget, "tray icon created",
            {{"id", impl->spec.id},
             {"kind", impl->kind == Kind::StatusNotifier ? "status-notifier"
                      : impl->kind == Kind::StatusIcon   ? "status-icon"
                                                         : "none"},
             {"bus_name", impl->bus_name}});
  return std::unique_ptr<GtkTrayIcon>(new GtkTrayIcon(std::move(impl)));
}

GtkTrayIcon::Kind GtkTrayIcon::kind() const { return impl_->kind; }

void GtkTrayIcon::set_tooltip(std::string tooltip) {
  // Stored first, because the panel gets the new text by reading the property after the signal
  // below.
  impl_->spec.tooltip = std::move(tooltip);
  if (impl_->status_icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(impl_->status_icon), impl_->spec.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // A start that failed before the export can leave bus set with no object, hence both tests. The
  // signal carries no text; it only tells listeners that ToolTip has changed.
  if (impl_->bus && impl_->object_id)
    g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
}

}  // namespace tovik::shell
