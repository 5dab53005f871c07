// The folders the other modules work in: the per-user application-data folder and the folder that
// holds the speech worker's resources. Each call computes its answer anew.
#pragma once
#include <filesystem>

#include "base/result.hpp"

namespace quorvane {

inline constexpr const char* kNoWorkerResources = "Không tìm thấy asr/server.py trong tài nguyên ứng dụng";

// $XDG_DATA_HOME/local.quorvane.desktop (default ~/.local/share/...); neither created nor tested.
Result<std::filesystem::path> app_data();
// $XDG_CACHE_HOME/local.quorvane.desktop (default ~/.cache/...).
Result<std::filesystem::path> app_cache();
// The application's resource folder: share/quorvane beside the folder of the executable that was
// started (shell/layout.hpp).
Result<std::filesystem::path> resource_dir();
// The first of QUORVANE_PROJECT_ROOT, the source checkout, the resource folder and its "_up_"
// subfolder that holds an entry at "asr/server.py".
Result<std::filesystem::path> project_root();
// The same search over given candidates; an empty `checkout` is passed over.
Result<std::filesystem::path> project_root_from(const char* env_root, const std::filesystem::path& checkout,
                                                const Result<std::filesystem::path>& resources);
// The checkout that the search may use: `source_root` for a program run from inside it (a build
// folder), nothing for an installed copy, whose worker is the one installed beside it even on a
// machine that still holds the sources it was built from.
std::filesystem::path checkout_for(const std::filesystem::path& executable, const std::filesystem::path& source_root);

}  // namespace quorvane
