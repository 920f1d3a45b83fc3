// The asynchronous start-up in this process: what it publishes before the
// ready message, how the gateway's outcome lands in the shared state, and the
// signal watcher.
#include "main/run.hpp"

// g++ 12 misreads Asio's coroutine frame allocation once it inlines the frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "instance/ui_port.hpp"
#include "main/shutdown.hpp"
#include "main/start_state.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/handle.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = tv4::http;
namespace main_ = tv4::main;
using tv4::test::FakeHttpServer;
using tv4::test::TempDir;

http::Task<void> run_then(main_::ServerStartup in, main_::ServerResources& keep,
                          std::shared_ptr<std::promise<void>> done) {
  co_await main_::run(std::move(in), keep);
  done->set_value();
}

// A loopback port that takes connections into its backlog and never
// answers: a cloud that hangs.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Whether a client has connected since.
  bool was_called() const {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// A socket bound to a loopback port without listening: the port is taken
// and nothing answers on it.
struct DeadPort {
  DeadPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

struct Started {
  TempDir dir;
  // The runtime goes after the state's last copies here, since tasks hold timers of it.
  http::Runtime runtime{http::RuntimeOptions{2, 4}};
  tv4::app_state::AppState state;
  main_::ServerResources keep;
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::promise<main_::ReadySignal> ready_promise;
  std::vector<std::string> queued_at_ready;
  std::string locale_at_ready;
  bool started = false;

  explicit Started(bool telemetry_on = true) {
    main_::AppStateInputs in;
    in.data_dir = dir.path();
    in.local_gateway_token = "tv4_loc_" + std::string(32, 'a');
    in.cloud = tv4::cloud_client::CloudClient::create(dir.path(), "http://127.0.0.1:9",
                                                      tv4::cloud_client::SecretLoader{})
                   .value();
    in.desktop_state.telemetry_enabled = telemetry_on;
    state = main_::make_app_state(std::move(in));
  }
  main_::ServerStartup startup(std::uint16_t ui_port, std::uint16_t gateway_port) {
    main_::ServerStartup s;
    s.state = state;
    s.data_dir = dir.path();
    s.ui_token = state.session_token;
    s.ui_info_path = dir / "desktop_ui.json";
    s.launch_target = "report";
    s.lang = "ru";
    s.ui_port = ui_port;
    s.gateway_port = gateway_port;
    s.ready = [this](main_::ReadySignal r) {
      state.telemetry->queue->with([&](const auto& q) {
        for (const auto& e : q) queued_at_ready.push_back(e.event_name);
        if (!q.empty()) locale_at_ready = q.front().locale;
      });
      ready_promise.set_value(std::move(r));
    };
    return s;
  }
  main_::ReadySignal start(main_::ServerStartup s) {
    started = true;
    auto ready = ready_promise.get_future();
    runtime.spawn(run_then(std::move(s), keep, done));
    return ready.get();
  }
  // Sets the flag as the signal watcher would; how long until `run` ended.
  std::chrono::steady_clock::duration stop() {
    const auto t0 = std::chrono::steady_clock::now();
    state.shutdown->set();
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - t0;
    keep.gateway.reset();
    keep.ui_server.reset();
    return took;
  }
  ~Started() {
    if (started && finished.wait_for(0s) != std::future_status::ready) stop();
  }
};

TEST(Run, LaunchEventIsQueuedBeforeTheReadyMessageOnlyWithTelemetryOn) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    Started s(on);
    SilentListener cloud;
    main_::ServerStartup in = s.startup(0, 0);
    in.gateway_disabled = true;
    in.state.cloud.api_base = cloud.base();
    const auto ready = s.start(std::move(in));
    ASSERT_TRUE(ready.ok()) << ready.error;
    EXPECT_EQ(s.queued_at_ready, on ? std::vector<std::string>{"app_launch"} : std::vector<std::string>{});
    if (on) {
      EXPECT_EQ(s.locale_at_ready, "ru");
    }
    EXPECT_EQ(tv4::instance::read_ui_port(s.dir.path()), ready.port);

    // The last flush is made only with telemetry on, and an upstream that
    // never answers holds the end up by at most its limit.
    const auto took = s.stop();
    EXPECT_EQ(cloud.was_called(), on);
    if (on) {
      EXPECT_GE(took, 280ms);
    }
    EXPECT_LT(took, 2s);
  }
}

TEST(Run, GatewayOutcomeReachesTheSharedStateAndTheDoctorRow) {
  FakeHttpServer answering(
      [](const std::string&) { return FakeHttpServer::reply("200 OK", "ok", "text/plain"); });
  DeadPort dead;
  struct Case {
    const char* name;
    bool disabled;
    std::uint16_t port;  // 0: any free port
    bool bad_token;
    bool running;
    const char* status;
    const char* warning;  // in the line on standard error
  };
  const Case cases[] = {
      {"free", false, 0, false, true, "ok", nullptr},
      {"switched off", true, 15790, false, false, "warn", nullptr},
      {"taken, nothing answers", false, dead.port, false, false, "warn", "(io error: "},
      {"taken by a listener", false, answering.port(), false, false, "ok", "(io error: "},
      {"token without its prefix", false, 0, true, false, "warn",
       "(invalid local token: must start with 'tv4_loc_'); continuing UI startup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    if (c.bad_token) s.state.core->with([](auto& core) { core.local_gateway_token = "loc_123"; });
    s.state.gateway_port->set(c.port);
    main_::ServerStartup in = s.startup(0, c.port);
    in.gateway_disabled = c.disabled;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(s.start(std::move(in)).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();

    const auto gw = s.state.gateway_state->get();
    EXPECT_EQ(gw != nullptr, c.running);
    const std::uint16_t published = s.state.gateway_port->get();
    const std::uint16_t core_port = s.state.core->with([](const auto& core) { return core.gateway_port; });
    if (c.running) {
      EXPECT_NE(published, 0);
      EXPECT_EQ(s.keep.gateway->port(), published);
      EXPECT_EQ(core_port, published);
    } else {
      EXPECT_EQ(published, c.port);
      EXPECT_FALSE(s.keep.gateway);
    }
    if (c.warning) {
      EXPECT_THAT(err,
                  ::testing::HasSubstr("[Tolvane] warning: unable to bind local smart gateway on 127.0.0.1:" +
                                       std::to_string(c.port) + " " + c.warning));
    } else {
      EXPECT_EQ(err, "");
    }
    std::string status;
    s.state.state->with([&](const auto& st) {
      for (const auto& row : st.doctor_checks)
        if (row.id == "local-gateway") status = row.status;
    });
    EXPECT_EQ(status, c.status);
  }
}

TEST(Run, TakenUiPortFailsTheReadyMessageUnlessFallingBack) {
  FakeHttpServer occupant([](const std::string&) { return std::string(); });
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback);
    Started s;
    main_::ServerStartup in = s.startup(occupant.port(), 0);
    in.gateway_disabled = true;
    in.port_fallback = fallback;
    const auto ready = s.start(std::move(in));
    if (!fallback) {
      EXPECT_FALSE(ready.ok());
      EXPECT_THAT(ready.error, ::testing::HasSubstr("in use"));
      EXPECT_EQ(s.finished.wait_for(5s), std::future_status::ready);  // returns without a shutdown
      EXPECT_FALSE(fs::exists(s.dir / "ui.port"));
      EXPECT_FALSE(fs::exists(s.dir / "desktop_ui.json"));
      continue;
    }
    ASSERT_TRUE(ready.ok());
    EXPECT_NE(*ready.port, occupant.port());
    EXPECT_EQ(tv4::instance::read_ui_port(s.dir.path()), ready.port);
    // The router's Host check knows the port that was really bound.
    EXPECT_TRUE(tv4::instance::probe_healthz(*ready.port));
  }
}

http::Task<void> watch(tv4::app_state::AppState state, std::shared_ptr<http::Signal> listening,
                       std::shared_ptr<std::promise<void>> done) {
  co_await main_::shutdown_signal(state, listening);
  done->set_value();
}

http::Task<void> notify_when(std::shared_ptr<http::Signal> signal, std::shared_ptr<std::promise<bool>> done) {
  done->set_value(co_await signal->wait_for(5s));
}

TEST(ShutdownSignal, FirstSignalSetsTheFlagAndLaterOnesAreAbsorbed) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Started s;
    auto listening = http::Signal::make();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    s.runtime.spawn(watch(s.state, listening, done));
    // Only once the listeners are in place may the signal come.
    auto installed = std::make_shared<std::promise<bool>>();
    auto is_installed = installed->get_future();
    s.runtime.spawn(notify_when(listening, installed));
    ASSERT_TRUE(is_installed.get());
    EXPECT_FALSE(s.state.shutdown->is_set());
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(s.state.shutdown->is_set());
    // The default action would end this test process here.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace
