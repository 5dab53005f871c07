// What the shell needs to know of the application it runs: its identity, its windows, its plugins'
// settings and which of the shell's operations the pages may call. The application fills these in
// (config/); the shell never reads them from a file.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quorvane::shell {

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string label;
  bool create_at_start = true;
  std::string url;  // a path inside the embedded web files
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  bool visible = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  Rgba background{0x17, 0x14, 0x2A, 0xFF};
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;  // configuration text
  SemVer package_version;
  std::string identifier;
  std::string package_name;
  std::string package_authors;
  std::string package_description;
  std::string internal_name;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;
  json plugins;  // plugin name -> its settings
  std::vector<std::string> icons;

  const WindowConfig* window(const std::string& label) const;
  std::vector<std::string> deep_link_schemes() const;
};

// Whether a call comes from one of our own pages or from anything else.
enum class Origin { Local, Remote };

struct GrantEntry {
  Origin origin = Origin::Local;
  std::vector<std::string> windows;  // glob patterns over the window label
};

struct PermissionTable {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
};

}  // namespace quorvane::shell
