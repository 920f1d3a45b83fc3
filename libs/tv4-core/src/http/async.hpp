#pragma once

// The asynchronous runtime the HTTP engine runs on: I/O threads for request
// tasks and a separate blocking pool for long work. Handler code sees only
// coroutine types from here; the Asio machinery stays in the engine's files.
//
// g++ 12 miscompiles coroutine lambdas with captures: write tasks as coroutine
// functions with by-value parameters and hand their result to `spawn`.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tv4::http {

template <class T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// A wake-up flag that any thread may raise and one task awaits. A notify
// that comes while nobody waits is kept for the next wait.
class Signal {
 public:
  static std::shared_ptr<Signal> make() { return std::make_shared<Signal>(); }

  void notify();
  // True when notified, false when the deadline passed first. Each task of
  // the runtime runs on a loop of one thread, which this relies on.
  Task<bool> wait_until(Clock::time_point deadline);
  Task<bool> wait_for(Clock::duration d) { return wait_until(Clock::now() + d); }
  // Instead of a wait: `fn` runs once, on the notifying thread, at the next
  // notify (at once when one is pending).
  void on_notify(std::function<void()> fn);

 private:
  std::mutex mutex_;
  bool notified_ = false;
  std::function<void()> waker_;
};

// A boolean that starts false and is set once; every observer's signal is
// notified when it turns true (the shutdown flag).
class Flag {
 public:
  virtual ~Flag() = default;
  void set();
  bool is_set() const { return value_.load(std::memory_order_acquire); }
  // `signal` is notified when the flag turns true, or at once when it is set.
  void watch(const std::shared_ptr<Signal>& signal);
  // Completes when the flag is set.
  Task<void> wait();
  // `fn` runs once, on the first watch or wait: whoever sets the flag may
  // start looking only once somebody is interested (is_set alone does not
  // count). At once when there already was a watch.
  void on_first_watch(std::function<void()> fn);

 protected:
  // Runs once, on the first watch or wait, outside the lock: by default the
  // function given to on_first_watch. A kind of flag that always does the
  // same overrides it and saves the function's allocation.
  virtual void first_watched();

 private:
  void watched();
  mutable std::mutex mutex_;
  std::atomic<bool> value_{false};
  bool watched_ = false;
  std::function<void()> on_watch_;
  std::vector<std::weak_ptr<Signal>> watchers_;
};

struct Loop;

// While it lives, `fn` runs once when `flag` is set, on the thread that sets
// it. The flag is watched only once `quiet` has passed: a watch may cost
// whoever sets it work of its own (see Flag::on_first_watch), which a short
// wait should not. Made and dropped on one loop of the runtime (elsewhere
// the flag is watched at once). On a loop whose timer is not armed for then
// (an idle one) it is watched at once too, and the timer is armed after it
// for the watches that follow: arming is a system call, dearer than a watch.
// Until the quiet time ends it holds nothing shared: most waits end first.
class QuietWatch {
 public:
  QuietWatch(std::shared_ptr<Flag> flag, Clock::duration quiet, std::function<void()> fn);
  ~QuietWatch();
  QuietWatch(const QuietWatch&) = delete;
  QuietWatch& operator=(const QuietWatch&) = delete;

  struct State;

 private:
  void start();

  std::shared_ptr<Flag> flag_;
  std::function<void()> fn_;
  Loop* loop_ = nullptr;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> key_;
  std::optional<Clock::duration> warm_;  // watched at once: the quiet time to arm for after
  std::shared_ptr<State> state_;         // once watching
};

struct RuntimeOptions {
  unsigned io_threads = 4;
  unsigned blocking_threads = 16;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on one of the I/O loops; it ends with its work or the runtime.
  void spawn(Task<void> task);
  // Runs `fn` once on every I/O thread and waits for all of them, unless
  // called from one of them (then it only queues them).
  void on_each_io_thread(std::function<void()> fn);
  // Stops the I/O threads and the pool and waits for them; tasks still
  // suspended are dropped. Called by the destructor.
  void stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The runtime whose thread runs the caller; nullptr outside any runtime.
Runtime* current_runtime();

// Runs `fn` on the blocking pool of the current runtime and resumes the task
// on its own executor afterwards; an exception of `fn` is rethrown here.
Task<void> run_blocking(std::function<void()> fn);
Task<void> sleep_for(Clock::duration d);
// Spawns on the current runtime.
void spawn(Task<void> task);

}  // namespace tv4::http
