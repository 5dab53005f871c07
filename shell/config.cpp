/*
 * Lookups over AppConfig: the first window with a label, and the configured deep-link schemes.
 */
#include "shell/config.hpp"

namespace quorvane::shell {

const WindowConfig* AppConfig::window(const std::string& label) const {
  for (auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::vector<std::string> AppConfig::deep_link_schemes() const {
  std::vector<std::string> out;
  auto it = plugins.find("deep-link");
  if (it == plugins.end()) return out;
  // A deep-link entry must hold desktop.schemes as strings; without that entry the list is empty.
  for (auto& s : it->at("desktop").at("schemes")) out.push_back(s.get<std::string>());
  return out;
}

}  // namespace quorvane::shell
