/*
 * Holds the fixed table of shell operations the pages may call, and the gate over it. build gives
 * every name in kGranted one identical grant for local pages in the "island" and "main" windows;
 * permissions builds that table once, on first use, and keeps it for the program's life;
 * check_operation passes each query with that table to shell::check_operation. Names not in
 * kGranted get no entry in the table.
 */
#include "config/permissions.hpp"

namespace quorvane::config {

namespace {

// The operations both windows may call: the core areas' default sets, the updater's, full screen,
// the attention request and restart. Exit, window changes, dialogs, launch at login, deep links
// and global shortcuts stay closed: native code drives those.
const char* const kGranted[] = {
    // application
    "app.name", "app.version", "app.identifier", "app.shell_version", "app.bundle_type",
    "app.supports_multiple_windows", "app.register_listener", "app.remove_listener",
    // events
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // images
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // menus
    "menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at", "menu.items",
    "menu.get", "menu.popup", "menu.create_default", "menu.set_as_app_menu", "menu.set_as_window_menu",
    "menu.set_as_windows_menu", "menu.set_as_help_menu", "menu.text", "menu.set_text", "menu.is_enabled",
    "menu.set_enabled", "menu.set_accelerator", "menu.is_checked", "menu.set_checked", "menu.set_icon",
    // paths
    "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
    "path.basename", "path.is_absolute",
    // resources
    "resources.close",
    // tray
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_menu", "tray.set_tooltip",
    "tray.set_title", "tray.set_visible", "tray.set_temp_dir_path", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_show_menu_on_left_click",
    // web views
    "webview.get_all", "webview.position", "webview.size", "webview.toggle_devtools",
    // windows
    "window.get_all", "window.scale_factor", "window.inner_position", "window.outer_position", "window.inner_size",
    "window.outer_size", "window.is_fullscreen", "window.is_minimized", "window.is_maximized", "window.is_focused",
    "window.is_decorated", "window.is_resizable", "window.is_maximizable", "window.is_minimizable",
    "window.is_closable", "window.is_visible", "window.is_enabled", "window.title", "window.current_monitor",
    "window.primary_monitor", "window.monitor_from_point", "window.available_monitors", "window.cursor_position",
    "window.theme", "window.is_always_on_top", "window.activity_name", "window.scene_identifier",
    "window.toggle_maximize_drag", "window.set_fullscreen", "window.request_user_attention",
    // process
    "process.restart",
    // updater
    "updater.check", "updater.download", "updater.install", "updater.download_and_install",
};

// Every name gets the same single grant: local origin, windows "island" and "main". A name listed
// twice would only be written again with the same entry.
PermissionTable build() {
  PermissionTable table;
  for (const char* name : kGranted) table.allowed[name] = {GrantEntry{Origin::Local, {"island", "main"}}};
  return table;
}

}  // namespace

const PermissionTable& permissions() {
  // A function-local static, so it is built once on the first call, with initialization safe
  // against concurrent first calls, and the returned reference stays valid for the rest of the
  // program.
  static const PermissionTable table = build();
  return table;
}

// The table's keys are the names as listed in kGranted, area then operation, such as
// "window.set_fullscreen"; the window label and origin are matched against the grants by the
// shell's gate.
Result<void> check_operation(const std::string& full_name, const std::string& window_label, Origin origin) {
  return shell::check_operation(permissions(), full_name, window_label, origin);
}

}  // namespace quorvane::config
