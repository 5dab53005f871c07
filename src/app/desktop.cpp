/*
 * Checks and forwards small desktop requests from the pages. Links must pass link_acceptable
 * before xdg-open is started. Files must be existing regular files before the file manager is
 * asked to show them. Permission requests walk a preference list of settings programs and start
 * the first one found on PATH. Printing is posted to the calling page's view, and each command
 * answers null when it succeeds.
 */
#include "src/app/desktop.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/file_manager.hpp"
#include "platform/spawn.hpp"
#include "shell/printing.hpp"

namespace quorvane::desktop {

namespace {

bool refused_character(gunichar c) {
  // Every code point up to and including space is refused, as are DEL, the C1 controls and the
  // no-break space, so a tab or a newline inside a link rejects it.
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;  // controls, space, U+0085, U+00A0
  if (c == '"') return true;
  // The remaining Unicode space separators, plus the line and paragraph separators.
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

json nothing() { return json(nullptr); }

}  // namespace

bool link_acceptable(std::string_view link) {
  if (link.size() > 2048) return false;
  // Only ASCII letters are lowered, which is enough to compare the scheme prefixes; the unlowered
  // link is the one checked below and handed on.
  std::string lowered(link);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (!starts_with(lowered, "https://") && !starts_with(lowered, "http://") && !starts_with(lowered, "mailto:"))
    return false;
  const gchar* end = link.data() + link.size();
  for (const gchar* p = link.data(); p < end; p = g_utf8_next_char(p)) {
    // A return of -1 means an invalid sequence and -2 an incomplete one at the end; either rejects
    // the link before p is advanced past it.
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || refused_character(c)) return false;
  }
  return true;
}

Result<void> open_link(std::string link) {
  if (!link_acceptable(link)) return fail(kInvalidLink);
  auto started = platform::spawn_watched({"xdg-open", std::move(link)});
  if (!started) return fail(started.error());
  return {};
}

Result<void> reveal_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory, a dangling
  // link or an empty path gives kFileNotFound.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kFileNotFound);
  return platform::reveal_in_file_manager(path);
}

std::vector<std::vector<std::string>> settings_panels(const std::string& kind, const std::string& desktop) {
  // Any kind other than "screen", an empty one included, gets the microphone panels.
  bool screen = kind == "screen";
  std::vector<std::vector<std::string>> panels;
  auto on = [&](std::string_view name) {
    // Wrapping both the desktop list and the name in colons matches whole entries only: for
    // "ubuntu:GNOME", d is ":ubuntu:GNOME:" and contains ":GNOME:", while a desktop of only
    // "GNOME-Flashback" does not.
    std::string d = ":" + desktop + ":";
    return d.find(":" + std::string(name) + ":") != std::string::npos;
  };
  // GNOME's privacy panel holds the microphone switch; system audio has no permission anywhere
  // here, so its nearest panel is the choice of output device.
  if (on("GNOME") || on("Unity") || on("Budgie")) panels.push_back({"gnome-control-center", screen ? "sound" : "microphone"});
  if (on("KDE")) panels.push_back({"systemsettings", "kcm_pulseaudio"});
  // pavucontrol is appended for every desktop, as the last choice.
  panels.push_back({"pavucontrol", screen ? "--tab=3" : "--tab=4"});
  return panels;
}

void open_permission(const std::string& kind) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  for (auto& panel : settings_panels(kind, desktop ? desktop : "")) {
    // Only whether the program is found matters, so the allocated full path is freed at once and
    // the bare name in panel[0] is spawned.
    gchar* program = g_find_program_in_path(panel[0].c_str());
    if (!program) continue;
    g_free(program);
    (void)platform::spawn_watched(panel);
    return;
  }
}

std::vector<shell::Command> commands() {
  using shell::Invocation;
  return {
      shell::sync_command("open_permission", {shell::text("kind")},
                          [](Invocation& call) -> Result<json> {
                            open_permission(call.args.text("kind"));
                            return nothing();
                          }),
      shell::sync_command("open_link", {shell::text("url")},
                          [](Invocation& call) -> Result<json> {
                            QV_CHECK(open_link(call.args.text("url")));
                            return nothing();
                          }),
      shell::sync_command("reveal_file", {shell::text("path")},
                          [](Invocation& call) -> Result<json> {
                            QV_CHECK(reveal_file(call.args.text("path")));
                            return nothing();
                          }),
      shell::sync_command("print_page", {},
                          [](Invocation& call) -> Result<json> {
                            QV_CHECK(shell::with_page_view(call.app, call.page, shell::print_with_dialog));
                            return nothing();
                          }),
  };
}

}  // namespace quorvane::desktop
