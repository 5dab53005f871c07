/*
 * Keeps a login-start desktop entry under the XDG config directory. enable writes one naming the
 * running executable and the plugin's arguments, disable deletes it, and is_enabled reports
 * whether the file exists. initialize copies the product name for the entry's Name, and "Quorvane"
 * is used when that name is empty.
 */
#include "shell/autostart.hpp"

#include <fstream>
#include <system_error>

namespace quorvane::shell {

namespace fs = std::filesystem;

namespace {

// Exec-key quoting: arguments with reserved characters go in double quotes, with the double quote,
// backquote, dollar and backslash escaped; a literal % is doubled, since it starts field codes.
std::string exec_argument(const std::string& arg) {
  // Example: a\b holds a reserved backslash, so it becomes a\\b in quotes, then the string-value
  // pass below doubles each backslash again, writing "a\\\\b"; x% needs no quotes and becomes x%%.
  bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string exec;
  for (char c : arg) {
    if (c == '%') exec += "%%";
    else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += std::string("\\") + c;
    else exec += c;
  }
  if (quote) exec = "\"" + exec + "\"";
  // The key's value is itself a string value, where a backslash is written twice.
  std::string out;
  for (char c : exec) out += (c == '\\') ? std::string("\\\\") : std::string(1, c);
  return out;
}

}  // namespace

Result<void> Autostart::initialize(App& app) {
  product_name_ = app.config().product_name;
  return {};
}

Result<fs::path> Autostart::entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of $HOME/.config; with neither usable
  // the lookup fails.
  if (config && *config && fs::path(config).is_absolute()) return fs::path(config) / "autostart" / "quorvane.desktop";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("unknown path");
  return fs::path(home) / ".config" / "autostart" / "quorvane.desktop";
}

std::string Autostart::entry_text(const std::string& name, const std::string& executable,
                                  const std::vector<std::string>& arguments) {
  std::string exec = exec_argument(executable);
  for (auto& a : arguments) exec += " " + exec_argument(a);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> Autostart::is_enabled() const {
  QV_TRY(path, entry_path());
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (ec) return fail(ec.message());
  return exists;
}

Result<void> Autostart::enable() const {
  QV_TRY(path, entry_path());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  // The path comes from /proc/self/exe, so the entry starts the binary that is running now.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  std::ofstream out(path, std::ios::trunc);
  out << entry_text(product_name_.empty() ? "Quorvane" : product_name_, exe.string(), arguments_);
  if (!out.flush()) return fail("could not write " + path.string());
  return {};
}

Result<void> Autostart::disable() const {
  QV_TRY(path, entry_path());
  std::error_code ec;
  // Removing an entry that is not there sets no error code, so disabling twice succeeds.
  fs::remove(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace quorvane::shell
