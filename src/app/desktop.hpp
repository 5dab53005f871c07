// Small jobs handed to the desktop: open a web or mail link, show a file in the file manager, open
// the nearest sound or privacy settings, print the calling page. Each returns once the outside
// program has started or the request is posted; none waits for the outcome.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "shell/router.hpp"

namespace quorvane::desktop {

inline constexpr const char* kInvalidLink = "Link không hợp lệ";
inline constexpr const char* kFileNotFound = "Không tìm thấy file";

// http, https or mailto (in any case), at most 2048 bytes, and no white space, control character
// or double quote anywhere.
bool link_acceptable(std::string_view link);

// Hands the link, unchanged, as the only argument to xdg-open.
Result<void> open_link(std::string link);

// Shows an existing regular file (links followed) selected in the file manager.
Result<void> reveal_file(const std::string& path);

// The settings program and arguments for a permission kind on a desktop ($XDG_CURRENT_DESKTOP),
// in order of preference.
std::vector<std::vector<std::string>> settings_panels(const std::string& kind, const std::string& desktop);

// Opens the first of those panels whose program is installed; never an error, since a desktop
// without such a panel has nothing to grant.
void open_permission(const std::string& kind);

std::vector<shell::Command> commands();

}  // namespace quorvane::desktop
