#pragma once

// Engine-internal: the Asio objects behind Runtime. Included only by the
// engine's own sources.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/async.hpp"

namespace tv4::http {

// An I/O thread's loop, shut down (its handlers destroyed) before any loop
// is destroyed: a handler of one loop may hold objects of another.
struct Loop : boost::asio::io_context {
  // Whether another thread may still hand work to the loop. Closed, under
  // its mutex, before the loop's handlers are destroyed: a thread that has
  // just taken a waiter's timer could otherwise keep it past its loop.
  struct Life {
    std::mutex mutex;
    bool open = true;
  };
  // Hinted single-threaded: each loop is run by exactly one thread.
  Loop() : io_context(1) {}
  void shut_down() {
    {
      std::lock_guard lock(life->mutex);
      life->open = false;
    }
    shutdown();
  }
  std::shared_ptr<Life> life = std::make_shared<Life>();

  // The deadlines of the waits on this loop (Signal waits, the quiet time of
  // an upstream exchange), kept by one timer armed for the earliest: a wait
  // has no timer of its own to arm (arming the earliest timer is a system
  // call), and a wait that ends first leaves this timer as it is.
  class Deadlines {
   public:
    using Key = std::pair<Clock::time_point, std::uint64_t>;
    explicit Deadlines(boost::asio::io_context& io) : timer_(io) {}
    // `fire` runs on the loop once `at` has passed, unless `remove` came first.
    Key add(Clock::time_point at, std::function<void()> fire) {
      Key key{at, ++next_};
      if (spare_.empty()) {
        waits_.emplace(key, std::move(fire));
      } else {
        auto node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = key;
        node.mapped() = std::move(fire);
        waits_.insert(std::move(node));
      }
      // Armed here, before the adding handler's own work goes out (an
      // upstream request after its quiet watch), not queued after it: on
      // loopback the upstream woken by that request often runs on this CPU
      // once the loop waits, and every step between the request and the
      // wait delays its answer.
      if (at < armed_) arm(at);
      return key;
    }
    // Whether an entry due at `at` would arm nothing: the timer is set for
    // then or earlier already.
    bool armed_by(Clock::time_point at) const { return armed_ <= at; }
    // Sets the timer for `at` with no entry, so that entries added until
    // then arm nothing.
    void keep_armed(Clock::time_point at) {
      if (at < armed_) arm(at);
    }
    // The entry's node is kept for the next add: most waits end before
    // their deadline, one add and one remove each.
    void remove(const Key& key) {
      auto node = waits_.extract(key);
      if (node.empty()) return;
      node.mapped() = nullptr;
      if (spare_.size() < kSpare) spare_.push_back(std::move(node));
    }

   private:
    void arm(Clock::time_point at) {
      armed_ = at;
      const std::uint64_t round = ++round_;
      timer_.expires_at(at);
      timer_.async_wait([this, round](const boost::system::error_code& ec) {
        if (ec || round != round_) return;
        armed_ = Clock::time_point::max();
        const auto now = Clock::now();
        while (!waits_.empty() && waits_.begin()->first.first <= now) {
          auto fire = std::move(waits_.begin()->second);
          waits_.erase(waits_.begin());
          fire();
        }
        // A fire may have added (and armed for) a later wait.
        if (!waits_.empty() && waits_.begin()->first.first < armed_) arm(waits_.begin()->first.first);
      });
    }
    boost::asio::steady_timer timer_;
    Clock::time_point armed_ = Clock::time_point::max();
    std::uint64_t round_ = 0;
    std::uint64_t next_ = 0;
    using Waits = std::map<Key, std::function<void()>>;
    static constexpr std::size_t kSpare = 64;
    Waits waits_;
    std::vector<Waits::node_type> spare_;
  };
  Deadlines deadlines{*this};
  // The time-outs of new connections waiting for their first request, apart
  // from the short waits above: with no short wait firing in between, its
  // timer stays armed for the earliest of them, so that a connection coming
  // later arms nothing (a connection's own timer would be the loop's
  // earliest, and arming that is a system call while the client waits for
  // this CPU).
  Deadlines first_reads{*this};
};

struct Runtime::Impl {
  explicit Impl(unsigned blocking_threads)
      : pool(blocking_threads == 0 ? 1 : blocking_threads),
        blocking(blocking_threads == 0 ? 1 : blocking_threads) {}
  ~Impl() {
    for (auto& loop : loops) loop->shut_down();
  }

  // One event loop per I/O thread: a task and everything it starts stay on
  // the thread that took it, with no hand-off between threads.
  using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<Work> work;
  std::atomic<std::size_t> next{0};
  boost::asio::thread_pool pool;
  unsigned blocking;  // threads of the pool
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  Runtime* owner = nullptr;

  void mark_pool_thread();
  // The loops in turn, for new tasks and connections.
  boost::asio::io_context& pick() {
    return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()];
  }
};

}  // namespace tv4::http
