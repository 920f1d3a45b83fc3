#pragma once

#include <chrono>
#include <mutex>
#include <utility>

namespace tv4::app {

// A value behind its own blocking lock. Held for short sections only, never
// across an await.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  template <class Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  // Runs `fn` only when the lock is free right now; false when it was held.
  template <class Fn>
  bool try_with(Fn&& fn) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<Fn>(fn)(value_);
    return true;
  }
  // Runs `fn` once the lock is free, waiting at most `limit`; false when it
  // stayed held that long.
  template <class Fn>
  bool try_with_for(std::chrono::milliseconds limit, Fn&& fn) {
    std::unique_lock lock(mutex_, limit);
    if (!lock.owns_lock()) return false;
    std::forward<Fn>(fn)(value_);
    return true;
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::timed_mutex mutex_;
  T value_{};
};

}  // namespace tv4::app
