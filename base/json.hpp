#pragma once
#include <nlohmann/json.hpp>

namespace quorvane {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace quorvane
