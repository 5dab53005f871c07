// Start-up duties around the main window: bringing it forward.
#pragma once

namespace quorvane::shell {
class App;
}

namespace quorvane::meeting_watch {

// Unminimizes, shows and focuses the window labelled "main", ignoring each request's failure;
// posts to the main thread, so any thread may call it.
void show_main(shell::App& app);

}  // namespace quorvane::meeting_watch
