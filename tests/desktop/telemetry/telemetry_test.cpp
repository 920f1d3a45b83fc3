/*
 * Follows a usage event from recording, through the queue of a TelemetryHandle, to a sealed batch
 * at a local fake cloud and the loop that decides when to send next. The recording and requeue
 * tests need a handle alone and read the queue back by event name. The flush tests pair a handle
 * with a client whose base is the fake cloud, then compare the returned PassResult with what is
 * left in the queue. Events are numbered, so a lost, repeated or misplaced one shows up in the
 * comparison of names.
 */
#include "telemetry/telemetry.hpp"

// g++ 12 misreads Asio's coroutine frame allocation once it inlines the frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "cloud_client/session.hpp"
#include "http/async.hpp"
#include "support/block_on.hpp"
#include "support/fake_cloud.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/handle.hpp"

namespace {

using namespace std::chrono_literals;
using tv4::cloud_client::CloudClient;
using tv4::telemetry::BehaviorEventRecord;
using tv4::telemetry::PassResult;
using tv4::telemetry::TelemetryHandle;
using tv4::test::block_on;
using tv4::test::FakeCloud;
using tv4::test::ScopedEnv;
namespace http = tv4::http;
namespace telemetry = tv4::telemetry;

// Keeps both key variables unset while a test talks to the fake cloud, so keys from the
// developer's own shell cannot enter the run. The tests declare it first, before they create a
// client.
struct CleanKeyEnv {
  ScopedEnv signing{"TV4_SIGNING_PUBKEY_HEX", std::nullopt};
  ScopedEnv verify{"TV4_VERIFY_PUBKEY_HEX", std::nullopt};
};

CloudClient client_for(const std::string& base) {
  // One directory serves the clients of all tests in this process. It is made on the first call
  // and lives until exit, so no client outlasts the directory it was created with.
  static tv4::test::TempDir dir;
  return CloudClient::create(dir.path(), base, tv4::cloud_client::SecretLoader{}).value();
}

// Copies the names out inside the callback, so the result can still be compared after the queue
// has changed.
std::vector<std::string> names(const TelemetryHandle& h) {
  return h.queue->with([](const auto& q) {
    std::vector<std::string> out;
    for (const auto& e : q) out.push_back(e.event_name);
    return out;
  });
}

// The range is half open: fill(h, 0, 3) records e0, e1 and e2. range_names builds the matching
// list, so the two must keep the same naming.
void fill(TelemetryHandle& h, int from, int to) {
  for (int i = from; i < to; ++i) telemetry::track_event(h, "e" + std::to_string(i), "", "", "en");
}

std::vector<std::string> range_names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

// A zero wait makes the signal a simple poll: the answer is true when a wake is already pending,
// and the test never blocks on a flusher.
bool woken(TelemetryHandle& h) { return block_on(h.wake->wait_for(0ms)); }

TEST(TrackEvent, BuildsTheRecordFromTrimmedAndCutTexts) {
  TelemetryHandle h = TelemetryHandle::create("hash", true);
  // 79 ASCII characters and three-byte ones: the cut counts characters, not bytes.
  const std::string target = "  " + std::string(79, 'a') + "界界界";
  // The ideographic space U+3000 is trimmed like ASCII blanks, and a result made of blanks only
  // turns into "ok". The locale has its own limit of 16 characters, which ends it at
  // "zh-Hant-TW-x-pri".
  telemetry::track_event(h, "\u3000 app_launch\t", target, "   ", " zh-Hant-TW-x-private ", 1500,
                         nlohmann::json{{"k", 1}});
  telemetry::track_event(h, "plain", "t", " fail ", "", std::nullopt, nlohmann::json(nullptr));
  const auto q =
      h.queue->with([](const auto& q) { return std::vector<BehaviorEventRecord>(q.begin(), q.end()); });
  ASSERT_EQ(q.size(), 2u);
  const BehaviorEventRecord& e = q[0];
  EXPECT_EQ(e.event_name, "app_launch");
  EXPECT_EQ(e.target, std::string(79, 'a') + "界");
  EXPECT_EQ(e.result, "ok");
  EXPECT_EQ(e.locale, "zh-Hant-TW-x-pri");
  EXPECT_EQ(e.duration_ms, 1500u);
  EXPECT_EQ(e.props, (nlohmann::json{{"k", 1}}));
  // Surface, version and system are compared with literals, so a change to any of these recorded
  // values has to be made here as well.
  EXPECT_EQ(e.surface, "desktop_mac");
  EXPECT_EQ(e.app_version, "0.14.2");
  EXPECT_EQ(e.os_version, "macos-x64");
  EXPECT_EQ(e.anon_device_id, h.anon_device_id);
  EXPECT_EQ(e.session_id, h.session_id);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The clock is read after the event was recorded, so the two times differ slightly; five seconds
  // leaves room for a slow machine and still catches a wrong unit.
  EXPECT_NEAR(static_cast<double>(e.client_ts), static_cast<double>(now_ms), 5000.0);
  EXPECT_EQ(q[1].result, "fail");
  EXPECT_FALSE(q[1].props.has_value());  // null is absent

  // Written in the wire's member order, absent members left out.
  const auto texts = telemetry::batch_to_json(q);
  ASSERT_EQ(texts.size(), 2u);
  // The ordered variant is needed here: plain nlohmann::json sorts its members by key and would
  // hide the order in which they were written.
  const auto second = nlohmann::ordered_json::parse(texts[1]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : second.items()) keys.push_back(k);
  // The second event had no duration and null props, so neither member appears. Its locale was
  // passed as an empty string and is still written.
  EXPECT_THAT(keys, testing::ElementsAre("client_ts", "surface", "app_version", "os_version", "locale",
                                         "anon_device_id", "session_id", "event_name", "target", "result"));
  EXPECT_EQ(nlohmann::json::parse(texts[0])["duration_ms"], 1500);
}

TEST(TrackEvent, RecordsNothingWhenOffOrWithoutAName) {
  TelemetryHandle off = TelemetryHandle::create("hash", false);
  // Logout wakes the flusher when telemetry is on, so the missing wake shows that the switch is
  // honoured for urgent names too.
  telemetry::track_event(off, "logout", "", "", "en");
  EXPECT_FALSE(off.has_queued());
  EXPECT_FALSE(woken(off));

  TelemetryHandle on = TelemetryHandle::create("hash", true);
  // The no-break space U+00A0 counts as blank, so nothing is left of this name after trimming.
  telemetry::track_event(on, " \t\u00a0", "", "", "en");
  EXPECT_FALSE(on.has_queued());
}

TEST(TrackEvent, KeepsTheNewest200) {
  TelemetryHandle h = TelemetryHandle::create("hash", true);
  // 205 events against a limit of 200 push out the five oldest, e0 to e4, and leave e5 to e204.
  fill(h, 0, 205);
  EXPECT_EQ(names(h), range_names(5, 205));
}

TEST(TrackEvent, WakesTheFlusherForAFullBatchAndForUrgentEvents) {
  struct Case {
    const char* name;
    int before;  // ordinary events queued first
    const char* event;
    bool wakes;
  };
  // A full batch is 20 events: 18 queued plus one stays silent, 19 plus one wakes. Urgent names
  // wake at any queue length. They are matched whole after trimming, so "  login_error " counts
  // while "logout_clicked" does not.
  const Case cases[] = {
      {"19th ordinary", 18, "e", false},
      {"20th ordinary", 19, "e", true},
      {"logout alone", 0, "logout", true},
      {"login_error with spaces", 0, "  login_error ", true},
      {"login_success", 0, "login_success", true},
      {"tool_install_done", 0, "tool_install_done", true},
      {"report_export_done", 0, "report_export_done", true},
      {"another name", 0, "logout_clicked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetryHandle h = TelemetryHandle::create("hash", true);
    fill(h, 0, c.before);
    // Checks that the events queued beforehand caused no wake themselves; otherwise the result
    // below could not be credited to the last event.
    ASSERT_FALSE(woken(h));
    telemetry::track_event(h, c.event, "", "", "en");
    EXPECT_EQ(woken(h), c.wakes);
  }
}

TEST(RequeueBatch, PutsTheBatchInFrontAsFarAsTheLimitAllows) {
  struct Case {
    const char* name;
    int queued_meanwhile;
    bool enabled;
    std::vector<std::string> front;  // expected head of the queue
    std::size_t size;
  };
  // The limit of 200 applies to the requeue as well. With 195 newer events there is room for five,
  // so the newest five of the batch, e15 to e19, return and e0 to e14 are lost. With telemetry off
  // the whole batch is discarded, and the events already queued stay.
  const Case cases[] = {
      {"room for all", 3, true, range_names(0, 20), 23},
      {"room for five: the newest of the batch", 195, true, range_names(15, 20), 200},
      {"switched off meanwhile", 3, false, {"n0", "n1", "n2"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetryHandle h = TelemetryHandle::create("hash", true);
    fill(h, 0, 20);
    // Taking the batch empties the queue here, since exactly one full batch of 20 was recorded.
    auto batch = telemetry::take_batch(*h.queue);
    ASSERT_EQ(batch.size(), 20u);
    for (int i = 0; i < c.queued_meanwhile; ++i)
      telemetry::track_event(h, "n" + std::to_string(i), "", "", "");
    // The switch changes between taking and returning the batch, the state a failed send meets
    // when telemetry is turned off while it is under way.
    h.enabled->store(c.enabled);
    telemetry::requeue_batch(*h.enabled, *h.queue, std::move(batch));
    const auto q = names(h);
    ASSERT_EQ(q.size(), c.size);
    EXPECT_EQ(std::vector<std::string>(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(c.front.size())),
              c.front);
    // The last name must still be the newest n event: a returning batch fills free room and does
    // not push out what was recorded after it.
    if (c.queued_meanwhile) {
      EXPECT_EQ(q.back(), "n" + std::to_string(c.queued_meanwhile - 1));
    }
  }
}

TEST(NextInterval, BacksOffOnFailuresOnlyAndComesBackAfterAnyOtherPass) {
  std::chrono::seconds wait = 15s;
  std::vector<long> seen;
  // Each failure moves one step up from the previous wait: 15 to 30, 60 and 300 seconds, where it
  // stays. The result is fed back in because the function works from the wait it is given.
  for (int i = 0; i < 4; ++i) {
    wait = telemetry::next_interval(PassResult::Requeued, wait);
    seen.push_back(wait.count());
  }
  EXPECT_THAT(seen, testing::ElementsAre(30, 60, 300, 300));
  for (PassResult r : {PassResult::Sent, PassResult::Dropped, PassResult::Idle})
    EXPECT_EQ(telemetry::next_interval(r, 300s), 15s);
}

// The fake cloud's answers to batches, changed by the test as it goes.
struct BatchCloud {
  // These two members stand before the cloud because its handler reads them through this; members
  // are destroyed in reverse order, so the cloud goes first. The status is atomic since a test
  // changes it while the flusher is running.
  std::atomic<int> status{200};
  std::function<void()> during_send;
  FakeCloud cloud{[this](const FakeCloud::Call&) {
    if (during_send) during_send();
    // A negative status selects a bare HTML page, as a proxy might return, in place of a sealed
    // envelope. Testing it first also keeps negative values away from the unsigned cast below.
    if (status.load() < 0) {
      FakeCloud::Answer plain;
      plain.content_type = "text/html";
      plain.raw_body = "<html>proxy error</html>";
      return plain;
    }
    return tv4::test::sealed(static_cast<std::uint16_t>(status.load()), "{}");
  }};
  // Gives the decrypted request bodies in order of arrival. It is meant for calls whose body the
  // fake cloud could open.
  std::vector<nlohmann::json> batches() const {
    std::vector<nlohmann::json> out;
    for (const auto& c : cloud.calls()) out.push_back(nlohmann::json::parse(c.opened->plaintext));
    return out;
  }
};

TEST(FlushPass, TheAnswerDecidesWhetherTheBatchIsGoneOrBackAheadOfNewerEvents) {
  CleanKeyEnv env;
  struct Case {
    int status;  // -1: an answer that is not an envelope
    PassResult result;
    bool back;
  };
  // Success codes end the batch as sent and the 4xx codes shown drop it, while 503, a redirect and
  // an unreadable answer bring it back for another try.
  const Case cases[] = {
      {200, PassResult::Sent, false},    {202, PassResult::Sent, false},    {422, PassResult::Dropped, false},
      {404, PassResult::Dropped, false}, {503, PassResult::Requeued, true}, {302, PassResult::Requeued, true},
      {-1, PassResult::Requeued, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    BatchCloud fake;
    fake.status = c.status;
    TelemetryHandle h = TelemetryHandle::create("hash", true);
    // Records an event while the batch is out. Its place at the end of the queue afterwards shows
    // that a returned batch goes ahead of newer events.
    fake.during_send = [&] { telemetry::track_event(h, "late", "", "", "en"); };
    fill(h, 0, 25);
    const CloudClient cloud = client_for(fake.cloud.base());
    EXPECT_EQ(block_on(telemetry::flush_pass(h, cloud)), c.result);
    // One pass sends one batch, even though events remain.
    ASSERT_EQ(fake.cloud.calls().size(), 1u);
    EXPECT_EQ(fake.cloud.calls()[0].path, "/v1/quill/telemetry/events");
    // Of the 25 events the pass takes e0 to e19 and leaves e20 to e24. A returned batch restores
    // e0 to e24; otherwise the five leftovers remain. In both cases "late" follows.
    std::vector<std::string> expected = c.back ? range_names(0, 25) : range_names(20, 25);
    expected.push_back("late");
    EXPECT_EQ(names(h), expected);
  }
}

TEST(FlushPass, SendsTheSealedBatchWithTheTokenOnlyWhenOneIsHeld) {
  CleanKeyEnv env;
  for (const std::optional<std::string>& token :
       {std::optional<std::string>("dst-1"), std::optional<std::string>()}) {
    SCOPED_TRACE(token.value_or("none"));
    BatchCloud fake;
    TelemetryHandle h = TelemetryHandle::create("hash", true);
    CloudClient cloud = client_for(fake.cloud.base());
    tv4::cloud_client::set_desktop_session_token(cloud, token);
    telemetry::track_event(h, "app_launch", "report", "", "ru", 12);
    ASSERT_EQ(block_on(telemetry::flush_pass(h, cloud)), PassResult::Sent);
    const auto call = fake.cloud.calls().at(0);
    EXPECT_FALSE(call.headers.contains("X-TV4-Account-Id"));
    const auto body = nlohmann::ordered_json::parse(call.opened->plaintext);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // Without a token the member is left out entirely rather than sent as null or an empty string.
    if (token) {
      EXPECT_THAT(keys, testing::ElementsAre("device_id_hash", "events", "desktop_session_token"));
      EXPECT_EQ(body["desktop_session_token"], *token);
    } else {
      EXPECT_THAT(keys, testing::ElementsAre("device_id_hash", "events"));
    }
    // The body carries the hash held by the client, not the text the handle was created with.
    EXPECT_EQ(body["device_id_hash"], cloud.device_id_hash);
    ASSERT_EQ(body["events"].size(), 1u);
    const auto& e = body["events"][0];
    EXPECT_EQ(e["event_name"], "app_launch");
    EXPECT_EQ(e["target"], "report");
    EXPECT_EQ(e["locale"], "ru");
    EXPECT_EQ(e["duration_ms"], 12);
    EXPECT_EQ(e["anon_device_id"], h.anon_device_id);
  }
}

TEST(FlushPass, SwitchingOffDuringTheSendDropsTheFailedBatch) {
  CleanKeyEnv env;
  BatchCloud fake;
  fake.status = 503;
  TelemetryHandle h = TelemetryHandle::create("hash", true);
  fake.during_send = [&] {
    // Runs while the batch is on its way: the switch goes off and the queue is emptied, so any
    // event found later could only have come from the requeue.
    h.enabled->store(false);
    h.queue->with([](auto& q) { q.clear(); });
  };
  fill(h, 0, 5);
  // Requeued reports the failed send and does not promise that events are back in the queue; with
  // the switch off, the returning batch is discarded. The temporary client lives until the whole
  // expression ends, so it outlasts the pass.
  EXPECT_EQ(block_on(telemetry::flush_pass(h, client_for(fake.cloud.base()))), PassResult::Requeued);
  EXPECT_FALSE(h.has_queued());
}

TEST(FlushPass, LeavesTheQueueAloneWithoutAnApiBase) {
  TelemetryHandle h = TelemetryHandle::create("hash", true);
  fill(h, 0, 3);
  CloudClient cloud = client_for("http://127.0.0.1:9");
  // A base of blanks counts as none. The pass then ends as Idle before it takes anything from the
  // queue.
  cloud.api_base = "  ";
  EXPECT_EQ(block_on(telemetry::flush_pass(h, cloud)), PassResult::Idle);
  EXPECT_EQ(names(h).size(), 3u);
}

// The intervals the flusher asked to wait, in order; each wait ends at the
// wake (or after a real second at most, so a broken flusher cannot hang).
struct WaitLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<long> waits;

  void add(long s) {
    {
      std::lock_guard lock(mutex);
      waits.push_back(s);
    }
    // Notifies after the lock is released, so the woken thread can take the mutex at once.
    changed.notify_all();
  }
  // Waits until at least n intervals are logged and returns false after ten seconds without them.
  // The predicate is tested first, so entries logged before the call count too.
  bool reached(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waits.size() >= n; });
  }
};

// Takes both pointers by value, so the coroutine keeps the log and the signal alive while it is
// suspended.
http::Task<void> logged_wait(std::shared_ptr<WaitLog> log, std::shared_ptr<http::Signal> wake,
                             std::chrono::seconds interval) {
  // The entry is made before the wait starts, so seeing interval n means that the n - 1 passes
  // before it are finished.
  log->add(interval.count());
  // The cap of ten seconds applies to the real wait alone; the log has already recorded the full
  // interval.
  co_await wake->wait_for(std::min<http::Clock::duration>(interval, 10s));
}

TEST(FlushTask, BacksOffOnFailedSendsWokenByUrgentEventsAndResetsAfterADelivery) {
  CleanKeyEnv env;
  BatchCloud fake;
  fake.status = 503;
  // The runtime goes after the handle's last copies, since its signal holds a timer of it.
  http::Runtime rt(http::RuntimeOptions{1, 1});
  auto h = std::make_shared<TelemetryHandle>(TelemetryHandle::create("hash", true));
  auto log = std::make_shared<WaitLog>();
  const CloudClient cloud = client_for(fake.cloud.base());
  telemetry::track_event(*h, "logout", "", "", "en");  // the first wait ends at once
  rt.spawn(telemetry::flush_task(h, cloud, [log](std::shared_ptr<http::Signal> wake, std::chrono::seconds s) {
    return logged_wait(log, std::move(wake), s);
  }));
  // Wait n is logged after pass n - 1, so the call count can be checked exactly, without sleeping.
  // Four failed passes lead to the waits 30, 60, 300 and 300, and the fifth pass delivers and
  // returns to 15.
  for (std::size_t n = 2; n <= 5; ++n) {
    ASSERT_TRUE(log->reached(n));
    ASSERT_EQ(fake.cloud.calls().size(), n - 1);
    // The status must change before the event is recorded, because the event wakes the flusher at
    // once.
    if (n == 5) fake.status = 200;
    telemetry::track_event(*h, "logout", "", "", "en");
  }
  ASSERT_TRUE(log->reached(6));
  {
    std::lock_guard lock(log->mutex);
    EXPECT_THAT(log->waits, testing::ElementsAre(15, 30, 60, 300, 300, 15));
  }
  // Every failed batch went back, so the delivery carried all five in order.
  const auto batches = fake.batches();
  ASSERT_EQ(batches.size(), 5u);
  // Five urgent events were recorded in all, one before the start and four in the loop.
  EXPECT_EQ(batches.back()["events"].size(), 5u);
  EXPECT_FALSE(h->has_queued());
}

}  // namespace
