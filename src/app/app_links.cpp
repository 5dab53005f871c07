/*
 * Collects deep links in one process-wide guarded queue. keep filters and deduplicates them under
 * the lock, take_app_links empties the queue for the page's "take_app_links" command, and start
 * fills it from the launch links before listening for later ones.
 */
#include "src/app/app_links.hpp"

#include <algorithm>

#include "shell/deep_link.hpp"
#include "src/capture/meeting_watch.hpp"

namespace quorvane::app_links {

namespace {

// Another holder's failure must not block the queue: a poisoned lock is used as it stands.
template <class F>
auto with_queue(F work) {
  auto& queue = waiting();
  auto held = queue.lock();
  if (held) return work(**held);
  typename Guarded<std::vector<std::string>>::Lock raw(queue);
  return work(*raw);
}

}  // namespace

Guarded<std::vector<std::string>>& waiting() {
  static Guarded<std::vector<std::string>> queue;
  return queue;
}

void keep(const std::vector<std::string>& links) {
  with_queue([&](std::vector<std::string>& queue) {
    for (auto& link : links) {
      if (link.rfind(kPrefix, 0) != 0) continue;
      // The duplicate check scans the whole queue, including links added earlier in this same
      // call.
      if (std::find(queue.begin(), queue.end(), link) != queue.end()) continue;
      queue.push_back(link);
    }
    return 0;
  });
}

json take_app_links() {
  return with_queue([](std::vector<std::string>& queue) {
    json out = std::move(queue);
    // Assigning an empty vector after the move leaves the queue in a known empty state, so the
    // next call answers an empty array.
    queue = {};
    return out;
  });
}

void start(shell::App& app) {
  auto* plugin = app.plugin<shell::DeepLink>();
  if (!plugin) return;
  if (auto launch = plugin->current()) keep(*launch);
  plugin->on_open_url([&app](const std::vector<std::string>& urls) {
    keep(urls);
    meeting_watch::show_main(app);
    app.emit("app-link", nullptr);
  });
}

std::vector<shell::Command> commands() {
  return {shell::sync_command("take_app_links", {}, [](shell::Invocation&) -> Result<json> { return take_app_links(); })};
}

}  // namespace quorvane::app_links
