#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/async.hpp"

namespace tv4::http {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  bool notified = false;
  Clock::duration took{};
};

Task<void> wait_and_report(std::shared_ptr<Signal> signal, Clock::duration limit,
                           std::shared_ptr<std::promise<Outcome>> done) {
  const auto start = Clock::now();
  const bool notified = co_await signal->wait_for(limit);
  done->set_value(Outcome{notified, Clock::now() - start});
}

Task<void> mark(std::atomic<bool>* flag) {
  flag->store(true);
  co_return;
}

Task<void> notify_later(std::shared_ptr<Signal> signal, Clock::duration after) {
  co_await sleep_for(after);
  signal->notify();
}

// Waits on one loop share its deadline keeping: each wait still ends at its
// own deadline, in any order of starting, and a notified wait ends at once
// without taking the others' deadlines along.
TEST(Signal, WaitsOnOneLoopEndAtTheirOwnDeadlinesOrWhenNotified) {
  Runtime rt(RuntimeOptions{1, 1});
  struct Case {
    Clock::duration limit;
    std::optional<Clock::duration> notify_after;  // on the loop
    bool from_other_thread = false;
  };
  const std::vector<Case> cases = {
      {400ms, std::nullopt},  // started first, ends after the shorter ones
      {40ms, 10ms},           // notified before the earliest deadline
      {150ms, std::nullopt}, {250ms, std::nullopt}, {2s, 100ms}, {std::chrono::hours(1), 200ms, true},
  };
  std::vector<std::future<Outcome>> results;
  std::vector<std::shared_ptr<Signal>> signals;
  for (const auto& c : cases) {
    auto signal = Signal::make();
    auto done = std::make_shared<std::promise<Outcome>>();
    results.push_back(done->get_future());
    signals.push_back(signal);
    rt.spawn(wait_and_report(signal, c.limit, done));
    if (c.notify_after && !c.from_other_thread) rt.spawn(notify_later(signal, *c.notify_after));
  }
  // The loop runs its tasks in turn: once this one ran, every wait has
  // taken its start time, and the other thread's delay counts from there.
  std::atomic<bool> started{false};
  rt.spawn(mark(&started));
  std::thread other([&] {
    while (!started.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    signals.back()->notify();
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(results[i].wait_for(10s), std::future_status::ready) << i;
    const Outcome got = results[i].get();
    const auto& c = cases[i];
    EXPECT_EQ(got.notified, c.notify_after.has_value()) << i;
    const Clock::duration expected = c.notify_after ? *c.notify_after : c.limit;
    EXPECT_GE(got.took, expected - 5ms) << i;
    EXPECT_LT(got.took, expected + 3s) << i;
  }
  other.join();
}

struct WatchTimes {
  std::atomic<long> watched_ms{-1};
  std::atomic<long> fired_ms{-1};
};

long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Task<void> hold_watch(std::shared_ptr<Flag> flag, Clock::duration quiet, Clock::duration keep,
                      Clock::time_point start, std::shared_ptr<WatchTimes> times) {
  QuietWatch watch(flag, quiet, [start, times] { times->fired_ms = ms_since(start); });
  co_await sleep_for(keep);
}

Task<void> drop_watch(std::shared_ptr<Flag> flag, Clock::duration quiet,
                      std::shared_ptr<std::atomic<bool>> dropped) {
  {
    QuietWatch watch(flag, quiet, [] {});
  }
  *dropped = true;
  co_return;
}

// On an idle loop the flag is looked at at once: arming the loop's timer
// would cost more. A watch that ends leaves the timer armed for its quiet
// time, and the watches that follow look only once theirs has passed (a set
// before that is seen then); a dropped watch neither looks nor fires.
TEST(QuietWatch, WatchesAtOnceOnAnIdleLoopElseOnlyAfterTheQuietTime) {
  Runtime rt(RuntimeOptions{1, 1});
  // Dropped at once: it looks only if it did not wait for its quiet time.
  auto idle_flag = std::make_shared<Flag>();
  auto looked = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  idle_flag->on_first_watch([looked] { *looked = true; });
  rt.spawn(drop_watch(idle_flag, 20ms, dropped));
  for (int i = 0; i < 400 && !*dropped; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(*dropped);
  EXPECT_TRUE(*looked);

  struct Case {
    Clock::duration quiet, keep, set_after;
    long watched_from, fired_from;  // ms; -1: never
  };
  const std::vector<Case> cases = {
      {150ms, 2s, 20ms, 150, 150},   // set early: seen when the quiet time ends
      {50ms, 2s, 250ms, 50, 250},    // set later: fires at once
      {1s, 60ms, 150ms, -1, -1},     // dropped before the quiet time ended
      {30ms, 120ms, 600ms, 30, -1},  // dropped while watching
  };
  const auto start = Clock::now();
  std::vector<std::shared_ptr<Flag>> flags;
  std::vector<std::shared_ptr<WatchTimes>> times;
  for (const auto& c : cases) {
    auto flag = std::make_shared<Flag>();
    auto t = std::make_shared<WatchTimes>();
    flag->on_first_watch([start, t] { t->watched_ms = ms_since(start); });
    flags.push_back(flag);
    times.push_back(t);
    rt.spawn(hold_watch(flag, c.quiet, c.keep, start, t));
  }
  std::vector<std::thread> setters;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    setters.emplace_back([&, i] {
      std::this_thread::sleep_until(start + cases[i].set_after);
      flags[i]->set();
    });
  }
  for (auto& t : setters) t.join();
  std::this_thread::sleep_until(start + 1200ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const long watched = times[i]->watched_ms, fired = times[i]->fired_ms;
    if (c.watched_from < 0) {
      EXPECT_EQ(watched, -1) << i;
    } else {
      EXPECT_GE(watched, c.watched_from - 5) << i;
    }
    if (c.fired_from < 0) {
      EXPECT_EQ(fired, -1) << i;
    } else {
      EXPECT_GE(fired, c.fired_from - 5) << i;
      EXPECT_LT(fired, c.fired_from + 3000) << i;
    }
  }
}

}  // namespace
}  // namespace tv4::http
