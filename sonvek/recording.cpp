#include "sonvek/recording.hpp"

#include <exception>

namespace quorvane::sonvek {

Recording::Recording(std::function<void(const std::atomic<bool>& stop)> body) {
  thread_ = std::thread([stop = stop_, mutex = error_mutex_, error = error_, body = std::move(body)] {
    try {
      body(*stop);
    } catch (const std::exception& e) {
      std::lock_guard lock(*mutex);
      *error = e.what();
    } catch (...) {
      std::lock_guard lock(*mutex);
      *error = "recording thread failed";
    }
  });
}

Recording::~Recording() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> Recording::error() const {
  std::lock_guard lock(*error_mutex_);
  return *error_;
}

}  // namespace quorvane::sonvek
