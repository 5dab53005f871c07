// Deep links: the URLs of the configured schemes ("quorvane") that the desktop hands to the
// program. The system starts the program with the link as an argument (the `.desktop` file's
// x-scheme-handler entry); a launch while an instance runs reaches that instance through the
// single-instance hand-over, which passes the arguments here.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace quorvane::shell {

using OpenUrlListener = std::function<void(const std::vector<std::string>& urls)>;

class DeepLink : public Plugin {
 public:
  std::string name() const override { return "deep-link"; }
  Result<void> initialize(App& app) override;
  // What initialize takes from the application: the schemes and the process's arguments.
  void configure(std::vector<std::string> schemes, const std::vector<std::string>& arguments);

  // The serialised links the process was started with; nullopt when there were none.
  std::optional<std::vector<std::string>> current() const;
  // One listener for the rest of the process. Batches that arrived before it was set are
  // handed to it at once, in their order, so a link of an early second launch is not lost.
  void on_open_url(OpenUrlListener listener);
  // The arguments of a later launch (the program's path first, as in argv): the links among
  // them, if any, make one notification.
  void handle_arguments(const std::vector<std::string>& arguments);

  // The serialised links among `arguments` (after the first) whose scheme is one of `schemes`.
  static std::vector<std::string> links_in(const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& schemes);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> schemes_;
  std::vector<std::string> launch_links_;
  OpenUrlListener listener_;
  std::vector<std::vector<std::string>> early_;
};

}  // namespace quorvane::shell
