/*
 * Keeps the version of the last run in a file so that each version change is noticed once.
 * version_changed compares the whole file with the version, reset_microphone_after_update_in
 * rewrites the file after a change, and the App entry point supplies the application-data folder
 * and the configured version.
 */
#include "src/app/microphone_reset.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/replace_file.hpp"
#include "shell/app.hpp"
#include "src/app/app_folders.hpp"

namespace quorvane {

namespace fs = std::filesystem;

bool version_changed(const fs::path& folder, const std::string& version) {
  std::ifstream in(folder / "last-run-version", std::ios::binary);
  if (!in) return true;
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error counts as a change; a partial match simply compares unequal.
  return in.bad() || stored != version;
}

bool reset_microphone_after_update_in(const fs::path& folder, const std::string& version) {
  if (!version_changed(folder, version)) return false;
  // Where macOS runs "tccutil reset Microphone": no such permission exists here.
  std::error_code ec;
  fs::create_directories(folder, ec);
  (void)platform::replace_file(folder / "last-run-version", version);
  return true;
}

void reset_microphone_after_update(shell::App& app) {
  auto folder = app_data();
  if (!folder) return;
  reset_microphone_after_update_in(*folder, app.config().version);
}

}  // namespace quorvane
