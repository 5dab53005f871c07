// A process-wide setting, read and replaced whole under its own lock (tests replace them).
#pragma once
#include <mutex>
#include <utility>

namespace quorvane {

template <class T>
class Setting {
 public:
  explicit Setting(T value = T{}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(m_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex m_;
  T value_;
};

}  // namespace quorvane
