// Replacing a file the user chose without ever leaving it half written: the new content goes to a
// fresh file beside it, which is then renamed over it. Errors are the system error text.
#pragma once
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::platform {

// The file a path stands for: symbolic links followed to the file they name, which need not exist.
std::filesystem::path resolve_target(const std::filesystem::path& path);

// A new, empty file in `folder` ("." + base + random + ".part"), created exclusively with the
// mode the process would give a new file. The caller removes it if it is not renamed.
Result<std::filesystem::path> make_temp_beside(const std::filesystem::path& folder, const std::string& base);

// Renames `temp` over `target` (already resolved), giving it the mode of the file it replaces.
Result<void> move_into_place(const std::filesystem::path& temp, const std::filesystem::path& target);

// Writes `bytes` as the whole content of the file `path` stands for. Through a temporary file and
// a rename where the folder allows one (a failure leaves the old file as it was and no temporary
// file behind); in place only where no temporary file may be created there.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvane::platform
