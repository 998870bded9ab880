/*
 * Reads the desktop's proxy settings through GSettings into an enabled flag and one list of
 * servers. read() first proves that the schema, its four children and their keys are installed,
 * and only then creates settings objects and asks server_of for each scheme. The list is filled
 * whatever the mode is; only "manual" sets the flag.
 */
#include "platform/gio/gsettings_proxy_source.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace tovik::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// Gives back the one reference that g_settings_new and g_settings_get_child hand to their caller.
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

// "host:port" of one scheme's child settings, or nothing when its host is empty.
std::optional<std::string> server_of(GSettings* proxy, const char* scheme) {
  SettingsPtr child(g_settings_get_child(proxy, scheme));
  if (!child) return std::nullopt;
  gchar* host = g_settings_get_string(child.get(), "host");
  std::string h = host ? host : "";
  g_free(host);
  if (h.empty()) return std::nullopt;
  gint port = g_settings_get_int(child.get(), "port");
  // An IPv6 literal needs brackets before a port.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  // Host "::1" with port 8080 gives "[::1]:8080"; with port 0 the host stands alone, as "[::1]".
  return port > 0 ? fmt::format("{}:{}", h, port) : h;
}

}  // namespace

std::optional<SystemProxySettings> GSettingsProxySource::read() const {
  // The default source is borrowed and not released here, while each schema looked up from it is a
  // reference of our own that must be dropped.
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (schemas == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, kSchema, TRUE);
  if (schema == nullptr) return std::nullopt;
  // Every key and child read below must be in the installed schema; GSettings aborts on unknown ones.
  bool complete = g_settings_schema_has_key(schema, "mode");
  // A schema installed under the child's id is not enough: g_settings_get_child also needs the
  // parent to list that child, so both are checked.
  gchar** children = g_settings_schema_list_children(schema);
  for (const char* wanted : {"http", "https", "ftp", "socks"}) {
    bool found = false;
    for (gchar** n = children; n != nullptr && *n != nullptr; ++n) found = found || g_strcmp0(*n, wanted) == 0;
    complete = complete && found;
    std::string id = fmt::format("{}.{}", kSchema, wanted);
    GSettingsSchema* child = g_settings_schema_source_lookup(schemas, id.c_str(), TRUE);
    complete = complete && child != nullptr && g_settings_schema_has_key(child, "host") &&
               g_settings_schema_has_key(child, "port");
    if (child != nullptr) g_settings_schema_unref(child);
  }
  g_strfreev(children);
  g_settings_schema_unref(schema);
  // The result is tested only here, after the child list and the schema have been released on
  // either outcome.
  if (!complete) return std::nullopt;

  SettingsPtr proxy(g_settings_new(kSchema));
  if (!proxy) return std::nullopt;
  gchar* mode = g_settings_get_string(proxy.get(), "mode");
  SystemProxySettings out;
  out.enabled = mode != nullptr && g_strcmp0(mode, "manual") == 0;
  g_free(mode);
  std::string list;
  for (const char* scheme : {"http", "https", "ftp", "socks"}) {
    if (auto server = server_of(proxy.get(), scheme)) {
      if (!list.empty()) list += ';';
      // Schemes without a host are left out, so http on a:3128 and socks on b:1080 give
      // "http=a:3128;socks=b:1080".
      list += fmt::format("{}={}", scheme, *server);
    }
  }
  out.server = std::move(list);
  return out;
}

}  // namespace tovik::platform
