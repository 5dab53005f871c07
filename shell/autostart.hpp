// Launch at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/quorvane.desktop) that
// starts this executable with the configured arguments.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace quorvane::shell {

class Autostart : public Plugin {
 public:
  explicit Autostart(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}
  std::string name() const override { return "autostart"; }
  Result<void> initialize(App& app) override;

  Result<bool> is_enabled() const;
  Result<void> enable() const;
  Result<void> disable() const;

  static Result<std::filesystem::path> entry_path();
  // The entry's text for an executable and its arguments (quoted as the desktop-entry Exec key wants).
  static std::string entry_text(const std::string& name, const std::string& executable,
                                const std::vector<std::string>& arguments);

 private:
  std::vector<std::string> arguments_;
  std::string product_name_;
};

}  // namespace quorvane::shell
