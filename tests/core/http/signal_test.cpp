#include <gtest/gtest.h>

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
  std::thread other([&] {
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

}  // namespace
}  // namespace tv4::http
