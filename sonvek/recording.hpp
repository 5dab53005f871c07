// A running recording of one source. Dropping it sets its stop flag and waits for its thread; a
// failure of that thread stays in the recording's own error slot.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvane::sonvek {

class Recording {
 public:
  Recording() = default;
  // Starts `body` on the recording thread; `body` must return soon after `stopping()` turns true.
  explicit Recording(std::function<void(const std::atomic<bool>& stop)> body);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  std::optional<std::string> error() const;

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> error_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::string>> error_ = std::make_shared<std::optional<std::string>>();
  std::thread thread_;
};

}  // namespace quorvane::sonvek
