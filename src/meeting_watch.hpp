// Start-up duties around the main window: bringing it forward and retiring the login item.
#pragma once

namespace quorvane::shell {
class App;
}

namespace quorvane::meeting_watch {

// Unminimizes, shows and focuses the window labelled "main", ignoring each request's failure;
// posts to the main thread, so any thread may call it.
void show_main(shell::App& app);

// Switches the launch-at-login entry off when it is on (failures ignored) and answers whether the
// process was started with "--hidden", the entry's argument.
bool remove_login_item(shell::App& app);

}  // namespace quorvane::meeting_watch
