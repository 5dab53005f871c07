// The video sites whose players the browser extension works with, in the order the bridge and live
// listening share. A site's name keys its clips in the bridge's caches ("douyin-<clip id>").
#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace quorvane::browser_bridge {

enum class Site { douyin, bilibili, bstar, facebook, tiktok };

inline constexpr std::array<Site, 5> kSites = {Site::douyin, Site::bilibili, Site::bstar, Site::facebook,
                                               Site::tiktok};

inline std::string_view site_name(Site site) {
  switch (site) {
    case Site::douyin: return "douyin";
    case Site::bilibili: return "bilibili";
    case Site::bstar: return "bstar";
    case Site::facebook: return "facebook";
    case Site::tiktok: return "tiktok";
  }
  return "douyin";
}

// The site of an exact, lower-case name.
inline std::optional<Site> site_named(std::string_view name) {
  for (Site site : kSites)
    if (site_name(site) == name) return site;
  return std::nullopt;
}

}  // namespace quorvane::browser_bridge
