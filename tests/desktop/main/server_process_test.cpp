// The server role of the built program: what it publishes, how it treats a
// taken port, and how fast and cleanly it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "local_gateway/token.hpp"
#include "program_fixture.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_env.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tv4::test::program;
using tv4::test::file_mode;
using tv4::test::RawConn;

struct ServerProcessTest : ProgramTest {
  std::string data_arg() const { return "--data-dir=" + data.string(); }

  // Starts a server and waits until it answers on `ui`.
  pid_t start_server(const std::vector<std::string>& args, std::uint16_t ui) {
    const pid_t pid = start(args);
    if (pid > 0 && !eventually([&] { return tv4::instance::probe_healthz(ui); })) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }
  nlohmann::ordered_json ui_json() const {
    return nlohmann::ordered_json::parse(read_file(data / "config/desktop_ui.json"));
  }
  // After the process ended: no ui.port and a lock anyone can take.
  void expect_cleaned_up() {
    EXPECT_FALSE(fs::exists(data / "ui.port"));
    auto lock = tv4::main::acquire_instance_lock(data / "tolvane.lock");
    EXPECT_TRUE(lock.file.has_value() && !lock.busy);
  }
  std::string request(const std::string& head) const {
    return head + "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
};

TEST_F(ServerProcessTest, PublishesItsPortsAndServesBothListeners) {
  daemon = start_server({"--daemon", data_arg(), "--port=" + std::to_string(port)}, port);
  ASSERT_GT(daemon, 0);

  EXPECT_EQ(read_file(data / "ui.port"), std::to_string(port) + "\n");
  EXPECT_EQ(file_mode(data / "config/desktop_ui.json"), 0600);
  const auto ui = ui_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : ui.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "url", "token", "gateway_port"}));
  EXPECT_EQ(ui["port"], port);
  EXPECT_EQ(ui["url"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_THAT(ui["token"].get<std::string>(), ::testing::MatchesRegex("tv4_ui_[0-9a-f]{32}"));
  EXPECT_EQ(ui["gateway_port"], gateway_port);
  // The token never reaches the log.
  EXPECT_THAT(stderr_text(), ::testing::Not(::testing::HasSubstr(ui["token"].get<std::string>())));

  const auto health = tv4::test::raw_exchange(
      gateway_port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
}

TEST_F(ServerProcessTest, TakenUiPortIsReplacedOnlyForADaemon) {
  FakeHttpServer occupant([](const std::string&) { return std::string(); });
  set_env("TV4_UI_PORT", std::to_string(occupant.port()));

  // Without --daemon the server gives up at once and publishes nothing.
  EXPECT_EQ(run({"--no-window", data_arg()}), 0);
  EXPECT_FALSE(fs::exists(data / "ui.port"));
  EXPECT_FALSE(fs::exists(data / "config/desktop_ui.json"));
  expect_cleaned_up();

  daemon = start({"--daemon", data_arg()});
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "config/desktop_ui.json"); }));
  const auto bound = tv4::instance::read_ui_port(data);
  ASSERT_TRUE(bound);
  EXPECT_NE(*bound, occupant.port());
  EXPECT_TRUE(tv4::instance::probe_healthz(*bound));
  EXPECT_EQ(ui_json()["port"], *bound);
  EXPECT_EQ(ui_json()["url"], "http://127.0.0.1:" + std::to_string(*bound));
}

TEST_F(ServerProcessTest, SigtermGivesAnOpenRequestOneSecondThenSavesAndCleansUp) {
  const pid_t pid = start_server({"--daemon", data_arg()}, port);
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(fs::exists(data / "config/desktop_state.json"));  // a fresh machine: only the seed

  // A request whose body never completes keeps its connection busy.
  RawConn slow(port);
  ASSERT_TRUE(slow.send(request("POST /api/tiko/ask HTTP/1.1\r\n") +
                        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"q\":"));
  EXPECT_EQ(slow.read_some(300ms), "");

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(took, 900ms);  // the request had its grace period
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(slow.wait_closed(1s));

  // What is saved is the state in memory: the start-up check has filled the
  // dead-proxy row, which the seed lists as pending.
  const auto saved = nlohmann::json::parse(read_file(data / "config/desktop_state.json"));
  std::string dead_proxy;
  for (const auto& row : saved["doctor_checks"])
    if (row["id"] == "dead-proxy") dead_proxy = row["status"];
  EXPECT_EQ(dead_proxy, "ok");
  expect_cleaned_up();
}

TEST_F(ServerProcessTest, SigintWithAnOpenEventStreamStopsWellWithinTheGrace) {
  const pid_t pid = start_server({"--daemon", data_arg()}, port);
  ASSERT_GT(pid, 0);
  const std::string token = ui_json()["token"];

  RawConn events(port);
  ASSERT_TRUE(
      events.send(request("GET /api/events HTTP/1.1\r\n") + "x-tolvane-token: " + token + "\r\n\r\n"));
  EXPECT_THAT(events.read_some(5s), ::testing::StartsWith("HTTP/1.1 200"));

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // A second signal during the stop changes nothing.
  std::this_thread::sleep_for(5ms);
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 900ms);
  EXPECT_TRUE(events.wait_closed(1s));
  expect_cleaned_up();
}

TEST_F(ServerProcessTest, AnOpenGatewayRequestDoesNotHoldUpTheExit) {
  const pid_t pid = start_server({"--daemon", data_arg()}, port);
  ASSERT_GT(pid, 0);

  // A gateway request whose body never completes; once serving has ended it
  // goes with the runtime instead of getting a grace period of its own.
  RawConn slow(gateway_port);
  ASSERT_TRUE(
      slow.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"m\":"));
  EXPECT_EQ(slow.read_some(300ms), "");

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 900ms);
  EXPECT_TRUE(slow.wait_closed(1s));
  expect_cleaned_up();
}

TEST_F(ServerProcessTest, AKeyringThatNeverAnswersDelaysNeitherStartNorStop) {
  // The desktop Secret Service's tool, stalled as behind a locked keyring.
  write_file(t / "bin/secret-tool", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(t / "bin/secret-tool", fs::perms::owner_all);
  set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (t / "no-bus").string());

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = start({"--daemon", data_arg()});
  ASSERT_GT(pid, 0);
  daemon = pid;
  ASSERT_TRUE(eventually([&] { return tv4::instance::probe_healthz(port); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  daemon = -1;

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  const std::string err = stderr_text();
  EXPECT_THAT(err, ::testing::HasSubstr("[Tolvane] warning: the system keyring did not answer within 2 s; "
                                        "secrets are kept in vault.json for this run\n"));
  EXPECT_EQ(err.find("keyring"), err.rfind("keyring")) << err;  // one line, once
  expect_cleaned_up();
}

TEST_F(ServerProcessTest, AKeyringThatStallsLaterDoesNotExtendTheShutdown) {
  // Answers at start-up; once "stalled" exists every change waits forever.
  write_file(t / "bin/secret-tool", "#!/bin/sh\nif [ -e '" + (t / "stalled").string() +
                                        "' ] && [ \"$1\" != lookup ]; then exec sleep 600; fi\nexit 1\n");
  fs::permissions(t / "bin/secret-tool", fs::perms::owner_all);
  set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (t / "no-bus").string());

  const pid_t pid = start_server({"--daemon", data_arg()}, port);
  ASSERT_GT(pid, 0);
  write_file(t / "stalled", "");

  // The final save deletes the relay key's slot: that call gets what is left
  // of the grace period, not the tool's own ten seconds.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_TRUE(fs::exists(data / "config/desktop_state.json"));
  EXPECT_THAT(stderr_text(), ::testing::Not(::testing::HasSubstr("keyring")));
  expect_cleaned_up();
}

TEST_F(ServerProcessTest, SigtermWhileAGatewayCallWaitsForItsUpstreamStopsWithinTheGrace) {
  // The relay is reached through a proxy that accepts connections and never
  // answers: the call waits for its upstream, not for its caller.
  const int hanging = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(hanging, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(hanging, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(hanging, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  set_env("HTTPS_PROXY", proxy);
  set_env("TV4_VAULT_FILE_ONLY", "1");
  const std::string token = "tv4_loc_0123456789abcdef0123456789abcdef";
  {
    tv4::test::ScopedEnv file_only("TV4_VAULT_FILE_ONLY", "1");
    fs::create_directories(data);
    ASSERT_TRUE(tv4::vault::store_secret(data, tv4::local_gateway::kTokenSlotName, token));
  }

  const pid_t pid = start_server({"--daemon", data_arg()}, port);
  ASSERT_GT(pid, 0);
  RawConn call(gateway_port);
  const std::string body = R"({"model":"m","max_tokens":10})";
  ASSERT_TRUE(call.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: " + token +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(call.read_some(500ms), "");

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_TRUE(call.wait_closed(1s));
  ::close(hanging);
  expect_cleaned_up();
}

TEST_F(ServerProcessTest, GatewaySwitchedOffOrItsPortTakenLeavesTheUiServing) {
  struct Case {
    const char* name;
    std::optional<std::string> disable;
    bool occupy;
    const char* doctor_detail;
  };
  const Case cases[] = {
      {"switched off", " Yes ", false, "Local smart gateway is not listening on 127.0.0.1:"},
      {"port taken", std::nullopt, true,
       "tv4-core local smart gateway listening on 127.0.0.1:"},  // the occupant answers, so it counts as
                                                                 // running
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run_dir;
    data = run_dir / "data";
    fs::remove(stderr_path());
    std::optional<FakeHttpServer> occupant;
    if (c.occupy) {
      occupant.emplace(
          [](const std::string&) { return FakeHttpServer::reply("200 OK", "ok", "text/plain"); });
      set_env("TV4_GATEWAY_PORT", std::to_string(occupant->port()));
    }
    const std::uint16_t gw = c.occupy ? occupant->port() : gateway_port;
    if (c.disable) set_env("TV4_DISABLE_LOCAL_GATEWAY", *c.disable);

    const pid_t pid = start_server({"--daemon", data_arg()}, port);
    ASSERT_GT(pid, 0);
    if (!c.occupy) {
      RawConn gateway(gw);
      EXPECT_FALSE(gateway.ok());
      EXPECT_EQ(stderr_text(), "");
    } else {
      EXPECT_THAT(stderr_text(),
                  ::testing::HasSubstr("[Tolvane] warning: unable to bind local smart gateway on "
                                       "127.0.0.1:" +
                                       std::to_string(gw) + " (io error: "));
    }
    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_exit(pid), 0);
    const auto saved = nlohmann::json::parse(read_file(data / "config/desktop_state.json"));
    std::string detail;
    for (const auto& row : saved["doctor_checks"])
      if (row["id"] == "local-gateway") detail = row["detail_en"];
    EXPECT_THAT(detail, ::testing::HasSubstr(c.doctor_detail));

    std::erase_if(env, [](const std::string& e) { return e.starts_with("TV4_DISABLE_LOCAL_GATEWAY="); });
    set_env("TV4_GATEWAY_PORT", std::to_string(gateway_port));
  }
}

}  // namespace
