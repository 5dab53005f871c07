// Single instance: the first process owns a per-user lock and a Unix socket; a later launch hands
// its arguments and working folder to it over the socket and ends with status 0.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace quorvane::shell {

using SecondLaunch = std::function<void(App&, std::vector<std::string> arguments, std::string cwd)>;

// The private folder for the socket: $XDG_RUNTIME_DIR when it is ours and 0700, else a 0700
// folder of this user under the temporary folder.
Result<std::filesystem::path> runtime_folder();

class SingleInstance : public Plugin {
 public:
  SingleInstance(std::string identifier, SecondLaunch callback);
  std::string name() const override { return "single-instance"; }
  Result<void> initialize(App& app) override;

 private:
  std::string identifier_;
  SecondLaunch callback_;
  int lock_fd_ = -1;
};

}  // namespace quorvane::shell
