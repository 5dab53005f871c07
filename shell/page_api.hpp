// The page-side interface that the shell injects into the top frame of its own pages only.
#pragma once
#include <string>

namespace quorvane::shell {

inline constexpr const char* kAppScheme = "quorvane-app";
inline constexpr const char* kAppOrigin = "quorvane-app://localhost";

// The script for one page: the interface object bound to that page's secret and window label.
std::string page_api_script(const std::string& secret, const std::string& label);

// A JavaScript expression that delivers an event or a channel item to the page.
std::string event_script(const std::string& event, const std::string& payload_json);
std::string channel_script(std::uint64_t id, std::uint64_t index, const std::string& item_json, bool end);

}  // namespace quorvane::shell
