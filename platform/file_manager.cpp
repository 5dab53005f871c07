/*
 * Shows a file in the desktop's file manager over D-Bus, and falls back to opening its folder with
 * xdg-open. The bus call returns at once. Its reply arrives later in show_items_answered, which
 * receives a heap copy of the folder and uses it only when the file manager fails.
 */
#include "platform/file_manager.hpp"

#include <gio/gio.h>

#include <cstdio>

#include "platform/spawn.hpp"
#include "base/log.hpp"

namespace quorvane::platform {

namespace {

Result<void> open_folder(const std::filesystem::path& folder) {
  auto started = spawn_watched({"xdg-open", folder.string()});
  if (!started) return fail(started.error());
  return {};
}

void show_items_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* folder = static_cast<std::filesystem::path*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    // A failed call opens the folder instead: no service on the bus, or no answer within ten
    // seconds. The D-Bus error itself is dropped.
    g_error_free(error);
    if (auto opened = open_folder(*folder); !opened)
      log_line("could not open the folder: " + opened.error());
  }
  // This callback owns the folder copy made in reveal_in_file_manager and frees it on both paths.
  delete folder;
}

}  // namespace

Result<void> reveal_in_file_manager(const std::filesystem::path& file) {
  std::filesystem::path absolute = std::filesystem::absolute(file);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return open_folder(absolute.parent_path());
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return open_folder(absolute.parent_path());
  }
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, show_items_answered,
                         new std::filesystem::path(absolute.parent_path()));
  // g_variant_new has already copied the URI into the call's parameters, so it can be freed here.
  g_free(uri);
  g_object_unref(bus);
  return {};
}

}  // namespace quorvane::platform
