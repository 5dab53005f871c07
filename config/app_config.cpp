/*
 * Builds the shell's configuration entirely from fixed values: the version from QUORVANE_VERSION,
 * also parsed into a package version, the identity strings, one main window, the deep-link and
 * updater plugin settings and the icon list. Only the version parse can throw.
 */
#include "config/app_config.hpp"

#include <stdexcept>
#include "base/identity.hpp"

namespace quorvane::config {

using shell::SemVer;

namespace {

// Takes exactly major.minor.patch: sscanf must fill all five fields and %n must land on the text's
// end, so "0.8.61" gives 0, 8, 61 while "0.8" or "0.8.61-rc" throws.
SemVer parse_semver(const std::string& text) {
  SemVer v;
  char dot1 = 0, dot2 = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%d%c%d%c%d%n", &v.major, &dot1, &v.minor, &dot2, &v.patch, &consumed) != 5 ||
      dot1 != '.' || dot2 != '.' || static_cast<size_t>(consumed) != text.size())
    throw std::runtime_error("invalid version " + text);
  return v;
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.create_at_start = true;
  w.url = "/index.html";
  w.title = kProductName;
  w.width = 1280;
  w.height = 820;
  w.min_width = 1000;
  w.min_height = 680;
  w.visible = false;  // the setup hook shows it
  w.background = {0x17, 0x14, 0x2A, 0xFF};
  return w;
}

}  // namespace

const char* version_text() { return QUORVANE_VERSION; }

AppConfig build_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = version_text();
  c.package_version = parse_semver(c.version);
  c.identifier = kAppIdentifier;
  c.package_name = "Quorvane";
  c.package_authors = "Quorvane";
  c.package_description = "Quorvane desktop shell";
  c.internal_name = "quorvane";
  c.dev_url = "http://127.0.0.1:1420/";
  c.frontend_dist = "../dist";
  c.windows = {main_window()};
  c.content_security_policy = std::nullopt;
  c.plugins = json::object();
  // Registers the quorvane URL scheme for desktop deep links.
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {"quorvane"}}}}};
  c.plugins["updater"] = {
      {"endpoints", {"https://releases.quorvane.invalid/quorvane/releases/latest/download/latest.json"}},
      {"pubkey", ""},
      {"windows", {{"installMode", "passive"}}}};
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  return c;
}

}  // namespace quorvane::config
