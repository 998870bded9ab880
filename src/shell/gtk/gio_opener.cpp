/*
 * Hands URLs, paths and desktop entries to other programs, with GLib and GIO doing the launching.
 * A caller that names a program gets it spawned with the target as its one argument; otherwise the
 * target goes as a URI to the desktop's default handler, so local paths are turned into URIs
 * first. Revealing an item first asks the file manager over the session bus and falls back to
 * opening a path. GLib errors end in failed results, except those of the bus attempt, which are
 * dropped.
 */
#include "shell/gtk/gio_opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace tovik::shell {
namespace {

std::string take_error(GError* err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return msg;
}

// Starts program with one argument, without a shell.
Result<void> launch_with(const std::string& program, const std::string& arg) {
  // The argument stays one argv entry, so "a b.txt" arrives whole. A program name without a slash
  // is looked up in PATH, and success means only that the process started.
  const gchar* argv[] = {program.c_str(), arg.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(
          nullptr, const_cast<gchar**>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, nullptr, &err))
    return fail("failed to open with {}: {}", program, take_error(err));
  return {};
}

// The default handler of uri, started by GIO without a shell, so nothing in the path is interpreted.
Result<void> launch_default(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
    return fail("Launcher {} failed with {}", uri, take_error(err));
  return {};
}

}  // namespace

Result<bool> GioOpener::launch_app(const std::string& desktop_id) {
  GDesktopAppInfo* info = g_desktop_app_info_new(desktop_id.c_str());
  // An entry that can't be loaded is an answer, false, while one that loads but won't start is an
  // error.
  if (!info) return false;
  GError* err = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err);
  g_object_unref(info);
  if (!launched) return fail("Launcher {} failed with {}", desktop_id, take_error(err));
  return true;
}

Result<void> GioOpener::open_url(const std::string& url, const std::optional<std::string>& with) {
  if (with) return launch_with(*with, url);
  return launch_default(url);
}

Result<void> GioOpener::open_path(const std::filesystem::path& path, const std::optional<std::string>& with) {
  if (!std::filesystem::exists(path)) return fail("path does not exist: {}", path.string());
  if (with) return launch_with(*with, path.string());
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string u = uri;
  g_free(uri);
  g_object_unref(file);
  return launch_default(u);
}

Result<void> GioOpener::reveal_item(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return fail("path does not exist: {}", path.string());
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string u = uri;
  g_free(uri);
  g_object_unref(file);

  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    const gchar* uris[] = {u.c_str(), nullptr};
    // Blocks the calling thread for up to 5000 ms; the call takes over the floating parameter
    // variant, so it isn't released here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (err) g_error_free(err);
  // No file manager on the bus: open the folder that holds the item.
  return open_path(path.has_parent_path() ? path.parent_path() : path, std::nullopt);
}

}  // namespace tovik::shell
