// Who this application is to the desktop: the identifier of its data folders, keyring items,
// sound-server streams and single-instance socket.
#pragma once

namespace quorvane {

inline constexpr const char* kAppIdentifier = "local.quorvane.desktop";

}  // namespace quorvane
