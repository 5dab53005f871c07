// The system error text of the commands: the system's description of the failure followed by
// " (os error N)".
#pragma once
#include <string>
#include <system_error>

namespace quorvane {

inline std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace quorvane
