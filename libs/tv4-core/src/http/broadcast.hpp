#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "http/async.hpp"

namespace tv4::http {

// A bounded broadcast: every receiver sees each value published after it
// subscribed. Publishing never waits; a receiver that falls more than
// `capacity` values behind loses the oldest ones and is told how many.
template <class T>
class Broadcast {
  struct State {
    std::mutex mutex;
    std::deque<T> ring;
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    std::size_t capacity;
    bool closed = false;
    std::vector<std::weak_ptr<Signal>> signals;
    std::size_t receivers = 0;
  };

 public:
  struct Lagged {
    std::uint64_t skipped;
  };
  struct Empty {};
  struct Closed {};
  using Item = std::variant<T, Lagged, Empty, Closed>;

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    Item try_recv() {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (next_ < s.first_seq) {
        auto skipped = s.first_seq - next_;
        next_ = s.first_seq;
        return Lagged{skipped};
      }
      if (next_ < s.first_seq + s.ring.size()) return s.ring[static_cast<std::size_t>(next_++ - s.first_seq)];
      if (s.closed) return Closed{};
      return Empty{};
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}
    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
  }

  // `wake` is notified on every publish and on close.
  Receiver subscribe(const std::shared_ptr<Signal>& wake) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    std::erase_if(s.signals, [](const std::weak_ptr<Signal>& w) { return w.expired(); });
    s.signals.push_back(wake);
    ++s.receivers;
    return Receiver(state_, s.first_seq + s.ring.size());
  }

  // The number of receivers that will see the value.
  std::size_t send(T value) {
    std::vector<std::shared_ptr<Signal>> wake;
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (s.closed) return 0;
      s.ring.push_back(std::move(value));
      if (s.ring.size() > s.capacity) {
        s.ring.pop_front();
        ++s.first_seq;
      }
      for (auto& w : s.signals)
        if (auto sig = w.lock()) wake.push_back(std::move(sig));
      receivers = s.receivers;
    }
    for (auto& w : wake) w->notify();
    return receivers;
  }

  void close() {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      for (auto& w : state_->signals)
        if (auto sig = w.lock()) wake.push_back(std::move(sig));
    }
    for (auto& w : wake) w->notify();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tv4::http
