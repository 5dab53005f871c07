// Deep links ("quorvane://") waiting for the web UI: queued in order of arrival without
// duplicates until the page takes them; a link that arrives while the program runs also brings
// the main window forward and tells the pages with "app-link".
#pragma once
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "base/guarded.hpp"
#include "shell/router.hpp"

namespace quorvane::app_links {

inline constexpr const char* kPrefix = "quorvane://";

// The process-wide queue.
Guarded<std::vector<std::string>>& waiting();

// Appends the texts that begin with "quorvane://" and are not queued yet, all under one lock.
void keep(const std::vector<std::string>& links);
// Queues the launch links (no event) and listens for later ones.
void start(shell::App& app);
// Moves the whole queue out.
json take_app_links();

std::vector<shell::Command> commands();

}  // namespace quorvane::app_links
