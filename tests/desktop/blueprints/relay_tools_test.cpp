#include "blueprints/relay_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace tv4::blueprints {
namespace {

using namespace std::chrono_literals;

int relay_tools_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kRelayToolsThreadName) ++n;
  }
  return n;
}

bool busy(const app_state::CoreContext& c) {
  std::lock_guard lock(c.endpoint_scan->mutex);
  return c.endpoint_scan->value.busy;
}

void wait_idle(const app_state::CoreContext& c) {
  std::unique_lock lock(c.endpoint_scan->mutex);
  c.endpoint_scan->value.changed.wait_for(lock, 10s, [&] { return !c.endpoint_scan->value.busy; });
}

struct Fixture {
  Fixture() {
    core = app_state::CoreContext::create(dir.path(), "tv4_loc_test", 15790, std::nullopt);
    core.endpoint_scanner = [this](const app_state::CoreContext&) {
      ++runs;
      if (gate.valid()) gate.wait();
      if (during) during();
      return std::vector<std::string>{"opencode"};
    };
  }
  test::TempDir dir;
  app_state::CoreContext core;
  std::atomic<int> runs{0};
  std::shared_future<void> gate;
  std::function<void()> during;
};

TEST(RelayToolsJob, TwoRequestsDuringOneScanStartOneThread) {
  Fixture f;
  std::promise<void> release;
  f.gate = release.get_future().share();
  EXPECT_EQ(run_on_relay_tools_thread(f.core), std::nullopt);  // gave up after its wait
  auto second = std::async(std::launch::async, [&] { return run_on_relay_tools_thread(f.core); });
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_EQ(relay_tools_threads(), 1);
  EXPECT_TRUE(busy(f.core));
  release.set_value();
  wait_idle(f.core);
  EXPECT_EQ(f.runs, 1);
  EXPECT_EQ(run_on_relay_tools_thread(f.core), (std::vector<std::string>{"opencode"}));
  EXPECT_EQ(f.runs, 1);  // fresh: the job stored nothing new and scanned nothing
}

TEST(RelayToolsJob, FreshnessDecidesWhetherTheJobScans) {
  struct Case {
    std::chrono::milliseconds age;
    int runs;
  };
  for (const Case c : {Case{4900ms, 0}, Case{5000ms, 1}}) {
    SCOPED_TRACE(c.age.count());
    Fixture f;
    {
      std::lock_guard lock(f.core.endpoint_scan->mutex);
      f.core.endpoint_scan->value.value = std::vector<std::string>{"zed"};
      f.core.endpoint_scan->value.computed_at = std::chrono::steady_clock::now() - c.age;
      f.core.endpoint_scan->value.busy = true;
    }
    relay_tools_scan_job(RelayToolsJob{f.core, f.core});
    EXPECT_EQ(f.runs, c.runs);
    EXPECT_FALSE(busy(f.core));
  }
}

TEST(RelayToolsJob, ThrowingOrInvalidatedScansLeaveNoValueAndNoBusyMark) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case c : {Case{"throws", true}, Case{"invalidated meanwhile", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.during = [&] {
      if (c.throws) throw std::runtime_error("scan failed");
      importers::invalidate_endpoint_scan(f.core.scan_inputs());
    };
    (void)run_on_relay_tools_thread(f.core);
    wait_idle(f.core);
    EXPECT_FALSE(busy(f.core));
    std::lock_guard lock(f.core.endpoint_scan->mutex);
    EXPECT_FALSE(f.core.endpoint_scan->value.value);
  }
}

}  // namespace
}  // namespace tv4::blueprints
