// A value behind a mutex that remembers a failure inside a locked scope ("poisoned"): once an
// exception has left a locked scope, every later locker is told so instead of seeing half-made state.
#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "base/result.hpp"

namespace quorvane {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept = default;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Fails with the poisoned-lock text once a holder failed; the mark is never cleared.
  Result<Lock> lock() {
    Lock held(*this);
    if (poisoned_) return fail(kPoisonedLock);
    return Result<Lock>(std::move(held));
  }

  bool poisoned() const { return poisoned_; }
  // For tests and fault injection: what a holder that died inside would leave behind.
  void mark_poisoned() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace quorvane
