/*
 * Collects deep links from command-line arguments and routes them to one listener. configure fixes
 * the schemes and keeps the launch's own links for current. handle_arguments either calls the
 * listener or queues the batch in early_ until on_open_url drains it. One mutex guards all state,
 * and each listener call happens after it is released.
 */
#include "shell/deep_link.hpp"

#include "shell/url.hpp"

namespace quorvane::shell {

std::vector<std::string> DeepLink::links_in(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  // Index 0 is the program path, so it is never taken as a link. An argument that fails to parse
  // or matches no scheme is dropped, and duplicates are kept.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    auto url = parse_url(arguments[i]);
    if (!url) continue;
    for (auto& scheme : schemes)
      if (url->scheme == scheme) {
        links.push_back(url->serialized);
        break;
      }
  }
  return links;
}

Result<void> DeepLink::initialize(App& app) {
  configure(app.config().deep_link_schemes(), app.arguments());
  return {};
}

void DeepLink::configure(std::vector<std::string> schemes, const std::vector<std::string>& arguments) {
  std::lock_guard lock(mutex_);
  schemes_ = std::move(schemes);
  launch_links_ = links_in(arguments, schemes_);
}

std::optional<std::vector<std::string>> DeepLink::current() const {
  std::lock_guard lock(mutex_);
  if (launch_links_.empty()) return std::nullopt;
  return launch_links_;
}

void DeepLink::on_open_url(OpenUrlListener listener) {
  std::vector<std::vector<std::string>> early;
  {
    std::lock_guard lock(mutex_);
    listener_ = listener;
    // The queued batches are taken out under the lock and replayed after it is released, so the
    // listener may call back into this object without deadlock.
    early.swap(early_);
  }
  for (auto& batch : early) listener(batch);
}

void DeepLink::handle_arguments(const std::vector<std::string>& arguments) {
  OpenUrlListener listener;
  std::vector<std::string> links;
  {
    std::lock_guard lock(mutex_);
    links = links_in(arguments, schemes_);
    if (links.empty()) return;
    if (!listener_) {
      early_.push_back(std::move(links));
      return;
    }
    // The listener is copied so it can run outside the lock.
    listener = listener_;
  }
  listener(links);
}

}  // namespace quorvane::shell
