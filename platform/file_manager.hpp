// Showing a file in the desktop's file manager.
#pragma once
#include <filesystem>

#include "base/result.hpp"

namespace quorvane::platform {

// Asks the file manager (the org.freedesktop.FileManager1 service on the session bus) to show the
// file selected, without waiting for it. Where no file manager answers, the file's folder is
// opened with xdg-open instead. Fails only when there is no session bus and xdg-open cannot be
// started (the system error text).
Result<void> reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace quorvane::platform
