#include "telemetry/telemetry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "http/async.hpp"

namespace {

using namespace std::chrono_literals;
using tv4::main::CloudClient;
using tv4::main::TelemetryHandle;
using tv4::telemetry::BehaviorEventRecord;
using tv4::telemetry::PassResult;
using tv4::telemetry::SendOutcome;
namespace http = tv4::http;
namespace telemetry = tv4::telemetry;

template <class T>
http::Task<void> fulfil(http::Task<T> task, std::shared_ptr<std::promise<T>> done) {
  done->set_value(co_await std::move(task));
}

template <class T>
T block_on(http::Task<T> task) {
  http::Runtime rt(http::RuntimeOptions{1, 1});
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  rt.spawn(fulfil(std::move(task), done));
  return result.get();
}

http::Task<SendOutcome> reply(std::optional<int> status) { co_return SendOutcome{status}; }

std::vector<std::string> names(const TelemetryHandle& h) {
  return h.queue->with([](const auto& q) {
    std::vector<std::string> out;
    for (const auto& e : q) out.push_back(e.event);
    return out;
  });
}

void fill(TelemetryHandle& h, int from, int to) {
  for (int i = from; i < to; ++i) telemetry::track_event(h, "e" + std::to_string(i), "", "", "en");
}

TEST(TrackEvent, RecordsOnlyWhileEnabledWithTextsCutToTheirLimits) {
  TelemetryHandle off = TelemetryHandle::create("hash", false);
  telemetry::track_event(off, "app_launch", "ask", "", "en");
  EXPECT_FALSE(off.has_queued());

  TelemetryHandle on = TelemetryHandle::create("hash", true);
  // 79 ASCII characters and then three-byte characters: the cut counts characters, not bytes.
  const std::string target = std::string(79, 'a') + "界界界";
  telemetry::track_event(on, "app_launch", target, "", "zh-Hant-TW-x-private", 1500ms,
                         nlohmann::json{{"k", 1}});
  const BehaviorEventRecord e = on.queue->with([](const auto& q) { return q.front(); });
  EXPECT_EQ(e.event, "app_launch");
  EXPECT_EQ(e.target, std::string(79, 'a') + "界");
  EXPECT_EQ(e.result, "ok");
  EXPECT_EQ(e.locale, "zh-Hant-TW-x-pri");
  EXPECT_EQ(e.duration_ms, 1500u);
  EXPECT_EQ(e.properties, (nlohmann::json{{"k", 1}}));
  EXPECT_GT(e.at_ms, 0u);
}

TEST(TrackEvent, KeepsTheNewest200AndWakesTheFlusherOnceABatchIsFull) {
  TelemetryHandle h = TelemetryHandle::create("hash", true);
  fill(h, 0, 19);
  EXPECT_FALSE(block_on(h.wake->wait_for(0ms)));
  fill(h, 19, 20);
  EXPECT_TRUE(block_on(h.wake->wait_for(0ms)));

  fill(h, 20, 205);
  const auto queued = names(h);
  ASSERT_EQ(queued.size(), 200u);
  EXPECT_EQ(queued.front(), "e5");
  EXPECT_EQ(queued.back(), "e204");
}

TEST(FlushPass, TheAnswerDecidesWhetherTheBatchIsGoneOrBackInFront) {
  struct Case {
    std::optional<int> status;
    PassResult result;
    std::size_t left;  // of 25 queued
  };
  const Case cases[] = {
      {200, PassResult::Sent, 5},
      {204, PassResult::Sent, 5},
      {400, PassResult::Dropped, 5},
      {404, PassResult::Dropped, 5},
      {500, PassResult::Requeued, 25},
      {302, PassResult::Requeued, 25},
      {std::nullopt, PassResult::Requeued, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.value_or(-1));
    TelemetryHandle h = TelemetryHandle::create("hash", true);
    fill(h, 0, 25);
    CloudClient cloud;
    cloud.api_base = "http://127.0.0.1:9";
    std::vector<std::string> sent;
    std::string path;
    auto sender = [&](const CloudClient&, std::string p, std::vector<BehaviorEventRecord> batch) {
      path = p;
      for (const auto& e : batch) sent.push_back(e.event);
      // Events that arrive while the batch is out stay behind it.
      telemetry::track_event(h, "late", "", "", "en");
      return reply(c.status);
    };
    EXPECT_EQ(block_on(telemetry::flush_pass(h, cloud, sender)), c.result);
    EXPECT_EQ(path, "/v1/quill/telemetry/events");
    ASSERT_EQ(sent.size(), 20u);
    EXPECT_EQ(sent.front(), "e0");
    const auto queued = names(h);
    ASSERT_EQ(queued.size(), c.left + 1);
    EXPECT_EQ(queued.front(), c.left == 25 ? "e0" : "e20");
    EXPECT_EQ(queued.back(), "late");
  }
}

TEST(FlushPass, PutsABatchBackWithoutGrowingPastTheLimit) {
  TelemetryHandle h = TelemetryHandle::create("hash", true);
  fill(h, 0, 200);
  CloudClient cloud;
  cloud.api_base = "https://cloud.example";
  auto sender = [&](const CloudClient&, std::string, std::vector<BehaviorEventRecord>) {
    fill(h, 200, 210);
    return reply(503);
  };
  EXPECT_EQ(block_on(telemetry::flush_pass(h, cloud, sender)), PassResult::Requeued);
  const auto queued = names(h);
  ASSERT_EQ(queued.size(), 200u);
  EXPECT_EQ(queued.front(), "e10");
  EXPECT_EQ(queued.back(), "e209");
}

TEST(FlushPass, DoesNothingWithoutAnApiBaseOrEvents) {
  int calls = 0;
  auto sender = [&](const CloudClient&, std::string, std::vector<BehaviorEventRecord>) {
    ++calls;
    return reply(200);
  };
  TelemetryHandle h = TelemetryHandle::create("hash", true);
  CloudClient cloud;
  cloud.api_base = "https://cloud.example";
  EXPECT_EQ(block_on(telemetry::flush_pass(h, cloud, sender)), PassResult::Idle);
  fill(h, 0, 3);
  cloud.api_base = "  ";
  EXPECT_EQ(block_on(telemetry::flush_pass(h, cloud, sender)), PassResult::Idle);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(names(h).size(), 3u);
}

}  // namespace
