// After each change of the program's version the microphone permission is asked afresh. Linux has
// no per-application microphone permission, so there is nothing to reset; "last-run-version" is
// still kept, so that a desktop that grows such a permission needs only the reset itself here.
#pragma once
#include <filesystem>
#include <string>

namespace quorvane::shell {
class App;
}

namespace quorvane {

// True when "last-run-version" in `folder` does not hold `version` byte for byte (missing,
// unreadable, another version, the version with a line end).
bool version_changed(const std::filesystem::path& folder, const std::string& version);

// Reads and, after a change, writes "last-run-version" (no line end) in `folder`, creating the
// folder; every failure is ignored. Returns whether the version had changed.
bool reset_microphone_after_update_in(const std::filesystem::path& folder, const std::string& version);

// The start-up duty, in the application-data folder with the configured version.
void reset_microphone_after_update(shell::App& app);

}  // namespace quorvane
