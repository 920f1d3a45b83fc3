/*
 * Follows a user's own relay key from the save request to its use, with a fake relay standing in
 * for the real one. The first tests call plain functions: they turn the saved addresses into one
 * base per API side, and run probes against a time limit with both sides in parallel. The fixture
 * tests then send HTTP requests to a desktop server and look at what a save, a refusal or a delete
 * leaves in the state, the vault, the key held in memory and the running gateway. The key must not
 * show up in replies or in the state file.
 */
#include "server/byok.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop_server.hpp"
#include "local_gateway/gateway.hpp"
#include "partner_mode/byok_probe.hpp"
#include "support/block_on.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_relay.hpp"
#include "support/scoped_env.hpp"
#include "vault/vault.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using partner_mode::ProbeOutcome;
using partner_mode::ProbeTarget;
using partner_mode::ProviderProfile;

// The part after the last dash is repeated as a literal in the check of the saved state file.
// Change both together, or that check would search for text that cannot occur.
constexpr const char* kKey = "sk-byok-4c1d9e77f0aa";

TEST(ByokBasePair, FromWhatTheSaveGives) {
  struct Case {
    // These fill ByokPayload after the key, in this order. An empty optional means the save did
    // not give that field.
    std::optional<std::string> e, a, o;
    std::string anthropic, openai;
  };
  const Case cases[] = {
      {"https://relay.example/v1", {}, {}, "https://relay.example", "https://relay.example/v1"},
      {" https://relay.example/proxy/ ",
       {},
       {},
       "https://relay.example/proxy",
       "https://relay.example/proxy/v1"},
      {"https://relay.example/proxy",
       {},
       "https://other.example/x",
       "https://relay.example/proxy",
       "https://other.example/x/v1"},
      {"https://relay.example/proxy",
       "https://a.example/v1",
       {},
       "https://a.example",
       "https://relay.example/proxy/v1"},
      // Both bases given: the endpoint does not take part, even when it is not a URL.
      {"not a url", "https://a.example/api", "https://o.example/v1", "https://a.example/api",
       "https://o.example/v1"},
      {"  ", "https://a.example/api/", {}, "https://a.example/api", "https://a.example/api/v1"},
      {{}, {}, "https://o.example/openai/v1", "https://o.example/openai", "https://o.example/openai/v1"},
      // A preset's host without a path takes the preset's two paths.
      {"https://api.varnel.example",
       {},
       {},
       "https://api.varnel.example/api",
       "https://api.varnel.example/openai/v1"},
      {"https://api.varnel.example/custom",
       {},
       {},
       "https://api.varnel.example/custom",
       "https://api.varnel.example/custom/v1"},
      // Credentials, query and fragment are dropped.
      {"https://user:pw@relay.example/v1?k=1#f", {}, {}, "https://relay.example", "https://relay.example/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.value_or("-") + " | " + c.a.value_or("-") + " | " + c.o.value_or("-"));
    auto pair = byok_base_pair_of(ByokPayload{kKey, c.e, c.a, c.o});
    // The assert has to come before the two reads below, since a refused pair holds an error and
    // no value.
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->first, c.anthropic);
    EXPECT_EQ(pair->second, c.openai);
  }
  // Blank text counts as not given, so three blank fields yield endpoint_required and not
  // invalid_url. A URL without a host is refused like a wrong scheme, and one bad base refuses the
  // pair even when the other is good.
  const std::pair<ByokPayload, std::string> refused[] = {
      {{kKey, {}, {}, {}}, "byok.endpoint_required"},
      {{kKey, " ", "", "\t"}, "byok.endpoint_required"},
      {{kKey, "ftp://relay.example/v1", {}, {}}, "byok.invalid_url"},
      {{kKey, "https:///v1", {}, {}}, "byok.invalid_url"},
      {{kKey, {}, "https://a.example", "file:///etc"}, "byok.invalid_url"},
  };
  for (const auto& [payload, code] : refused) {
    auto pair = byok_base_pair_of(payload);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error(), code);
  }
}

// Runs a task on a runtime with enough blocking threads for both sides.
template <class T>
T run_task(http::Task<T> task) {
  http::Runtime rt(http::RuntimeOptions{2, 4});
  // The promise is shared because the local handle is destroyed before rt, which was declared
  // first. The spawned task gets its own share and so does not depend on this frame's copy.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  rt.spawn(test::detail::fulfil(std::move(task), done));
  // Blocks the test thread until the task has delivered its result, so lambdas that capture the
  // test's locals by reference can still use them while the task runs.
  return result.get();
}

// The 8s is stored next to the function, while probe_with_timeout also takes a limit of its own.
// The hung probe below shows that the argument counts: 1500 ms would fit into 8s, yet it ends as
// net.timeout at 200ms.
std::shared_ptr<const relay_doctor::RelayProbeFn> probe_fn(relay_doctor::RelayProbeFn::Probe fn) {
  return std::make_shared<const relay_doctor::RelayProbeFn>(relay_doctor::RelayProbeFn{8s, std::move(fn)});
}

TEST(ByokProbe, TimerAndLostTaskBecomeCodes) {
  const ProviderProfile profile =
      partner_mode::byok_probe_profile("https://r.example", "https://r.example/v1");
  ProbeTarget target;
  target.base = "https://r.example";
  target.key = "k";
  // Left to finish, this probe would report net.ok with status 200, so a net.timeout without a
  // status can only come from the timer. It captures nothing, so it may still be sleeping when the
  // result is read.
  const auto hung = probe_fn([](const ProbeTarget&, const ProviderProfile&) {
    std::this_thread::sleep_for(1500ms);
    return ProbeOutcome{"net.ok", 1, 200, true, false};
  });
  const ProbeOutcome late = run_task(partner_mode::probe_with_timeout(200ms, target, profile, hung));
  EXPECT_EQ(late.code, "net.timeout");
  EXPECT_GE(late.elapsed_ms, 200u);
  EXPECT_FALSE(late.http_status);
  EXPECT_TRUE(late.sent_key);

  // The limit of 5s is far off here, so the code comes from the exception and not from the timer.
  // The exception must not travel out through run_task.
  const auto crashing = probe_fn(
      [](const ProbeTarget&, const ProviderProfile&) -> ProbeOutcome { throw std::runtime_error("x"); });
  const ProbeOutcome lost = run_task(partner_mode::probe_with_timeout(5s, target, profile, crashing));
  EXPECT_EQ(lost.code, "net.connect_failed");

  // A probe that answers in time has its code and status handed on unchanged, even when the status
  // is 401.
  const auto quick = probe_fn([](const ProbeTarget&, const ProviderProfile&) {
    return ProbeOutcome{"net.ok_unauthenticated", 7, 401, false, false};
  });
  const ProbeOutcome fine = run_task(partner_mode::probe_with_timeout(5s, target, profile, quick));
  EXPECT_EQ(fine.code, "net.ok_unauthenticated");
  EXPECT_EQ(fine.http_status, 401);
}

TEST(ByokProbe, BothSidesAtOnceAndTheKeyOnlyOverHttpsOrLoopback) {
  // The lambda runs on two threads at once, so this mutex guards both arrived and seen.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<std::pair<std::string, bool>> seen;
  // Each side waits for the other: run one after the other, both would time out.
  const auto meet = probe_fn([&](const ProbeTarget& t, const ProviderProfile&) {
    std::unique_lock lock(mu);
    ++arrived;
    seen.emplace_back(t.base, t.key.has_value());
    cv.notify_all();
    // Waiting releases the lock, which lets the other side in. The first side sees 1 and sleeps,
    // the second raises the count to 2 and passes at once. In a serial run the first would use up
    // its 5s, still under the 8s limit, and report net.connect_failed.
    const bool both = cv.wait_for(lock, 5s, [&] { return arrived >= 2; });
    return ProbeOutcome{both ? "net.ok" : "net.connect_failed", 3, 200, t.key.has_value(), false};
  });
  // The OpenAI base is plain http on a host that is not loopback. That side is still probed, but
  // its target carries no key.
  const auto report = run_task(
      partner_mode::probe_byok_relay(8s, "https://relay.example", "http://relay.example/v1", kKey, meet));
  EXPECT_EQ(report.anthropic.code, "net.ok");
  EXPECT_EQ(report.openai.code, "net.ok");
  // Either thread may take the lock first, so the order of the entries is not fixed.
  EXPECT_THAT(seen,
              testing::UnorderedElementsAre(std::pair<std::string, bool>{"https://relay.example", true},
                                            std::pair<std::string, bool>{"http://relay.example/v1", false}));
  const auto j = report.to_json();
  EXPECT_EQ(j["anthropic"]["base"], "https://relay.example");
  EXPECT_EQ(j["openai"]["sent_key"], false);
  EXPECT_EQ(j.dump().find(kKey), std::string::npos);

  // Loopback over http is accepted for this profile until a third argument is given, even one that
  // is itself loopback. Using https is not enough either: a host that the profile was not built
  // from is refused.
  const ProviderProfile local =
      partner_mode::byok_probe_profile("http://127.0.0.1:9", "http://localhost:9/v1");
  EXPECT_TRUE(partner_mode::is_https_or_loopback(local, "http://127.0.0.1:9", std::nullopt));
  EXPECT_FALSE(partner_mode::is_https_or_loopback(local, "http://127.0.0.1:9", "http://127.0.0.1:8080"));
  EXPECT_FALSE(partner_mode::is_https_or_loopback(local, "https://elsewhere.example", std::nullopt));
}

// Member order matters: the environment variable is set before the server is built, and the token
// line reads the session token out of the finished server.
struct ByokEndpoints : ::testing::Test {
  test::ScopedEnv file_vault{"TV4_VAULT_FILE_ONLY", "1"};
  test::DesktopServer s;
  // Holds a whole header line with its line end, so save can put further headers straight after it
  // or leave it out by using an empty string.
  std::string token = "x-tolvane-token: " + s.state.session_token + "\r\n";
  test::FakeRelay relay;
  std::optional<local_gateway::LocalGatewayHandle> gateway;

  void SetUp() override {
    // Keeps the real home directory and endpoint scan out of the tests, so replies do not depend
    // on the machine they run on.
    s.state.core->with([](app_state::CoreContext& c) {
      c.scan_real_home = false;
      c.endpoint_scanner = [](const app_state::CoreContext&) { return std::vector<std::string>{}; };
    });
    relay.set("/v1/messages", test::RelayAnswer::status(200, R"({"id":"msg_1","content":[]})",
                                                        "Content-Type: application/json\r\n"));
    relay.set("/v1/models",
              test::RelayAnswer::status(200, R"({"data":[]})", "Content-Type: application/json\r\n"));
  }
  // The gateway was started on the server's runtime, so its handle is dropped while that runtime
  // still exists.
  void TearDown() override { gateway.reset(); }

  void start_gateway() {
    local_gateway::LocalGatewayConfig config;
    config.local_token = "tv4_loc_00112233445566778899aabbccddeeff";
    config.active_upstream = local_gateway::default_upstream();
    // Port 0 lets the system choose a free port, which the tests read back through
    // gateway->port().
    config.port = 0;
    auto started = local_gateway::start(s.runtime, std::move(config));
    ASSERT_TRUE(started) << started.error().message();
    gateway.emplace(std::move(*started));
    // Gives the server the state of the running gateway. This is the link through which a save or
    // a delete can change the active upstream, so it has to be in place before the save.
    s.state.gateway_state->set(gateway->state());
  }

  std::optional<test::RawResponse> save(const nlohmann::json& body, bool with_token = true) {
    return s.request("POST", "/api/byok", (with_token ? token : "") + "Content-Type: application/json\r\n",
                     body.dump());
  }
};

TEST_F(ByokEndpoints, RefusalsLeaveEverythingAsItWas) {
  // One snapshot serves all the refusals below. It is compared at the end, so a change made by any
  // of them would show.
  const std::string before = s.state.state->get().serialize_compact();
  struct Case {
    nlohmann::json body;
    unsigned status;
    std::string text;
  };
  // Each row has one reason to fail: the blank key comes with a good endpoint, and the last row
  // has two valid URLs of which just one is on the vendor's relay. That refusal has a JSON body,
  // the others are the bare code as plain text.
  const Case cases[] = {
      {{{"api_key", "   "}, {"endpoint", relay.base()}}, 400, "byok.key_required"},
      {{{"api_key", kKey}}, 400, "byok.endpoint_required"},
      {{{"api_key", kKey}, {"endpoint", ""}}, 400, "byok.endpoint_required"},
      {{{"api_key", kKey}, {"endpoint", "ftp://relay.example"}}, 400, "byok.invalid_url"},
      {{{"api_key", kKey},
        {"anthropic_base", "https://relay.tolvane.com/api"},
        {"openai_base", "https://o.example/v1"}},
       400,
       R"({"code":"byok.mixed_hosts"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto res = save(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.text);
  }
  auto mixed = save({{"api_key", kKey},
                     {"anthropic_base", "https://relay.tolvane.com/api"},
                     {"openai_base", "https://o.example/v1"}});
  EXPECT_EQ(mixed->header("Content-Type"), "application/json");
  auto plain = save({{"api_key", " "}, {"endpoint", relay.base()}});
  EXPECT_EQ(plain->header("Content-Type"), "text/plain; charset=utf-8");
  // Both bases on the vendor's relay pass the mixed-host check.
  EXPECT_FALSE(
      relay_doctor::profile::bases_mixed("https://relay.tolvane.com/api", "https://x.relay.tolvane.com/v1"));

  // The same body would be valid with the token, so the 401 is due to the missing header alone.
  auto no_token = save({{"api_key", kKey}, {"endpoint", relay.base()}}, false);
  EXPECT_EQ(no_token->status, 401u);
  EXPECT_EQ(no_token->body, "unauthorized loopback request");
  EXPECT_EQ(s.state.state->get().serialize_compact(), before);
  EXPECT_FALSE(s.state.byok_key->get());
  EXPECT_FALSE(vault::load_secret(s.state.data_dir, "byok_api_key"));
}

TEST_F(ByokEndpoints, AVaultFailureAnswers500WithoutTheKey) {
  fs::create_directories(vault::vault_file_path(s.state.data_dir));  // vault.json cannot be read or replaced
  const std::string before = s.state.state->get().serialize_compact();
  auto res = save({{"api_key", kKey}, {"endpoint", relay.base()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500u);
  EXPECT_THAT(res->body, testing::StartsWith("failed to persist byok_api_key in credential vault: "));
  // Something must follow the prefix, so that the reply also carries a reason.
  EXPECT_GT(res->body.size(), std::string("failed to persist byok_api_key in credential vault: ").size());
  EXPECT_THAT(res->body, testing::Not(testing::HasSubstr(kKey)));
  // The failed vault write must not leave half a save behind: neither the state nor the key in
  // memory may have changed.
  EXPECT_EQ(s.state.state->get().serialize_compact(), before);
  EXPECT_FALSE(s.state.byok_key->get());
}

TEST_F(ByokEndpoints, SaveRoutesTheGatewayToTheRelayAndDeleteRoutesItBack) {
  start_gateway();
  s.state.state->with([](state::DesktopState& st) {
    // Gives save and delete an app record to act on: api_bound reads true after the save and false
    // after the delete.
    st.installed_apps["claude-code"] = state::InstalledAppRecord{true, true, false, "none", std::nullopt};
  });
  // The blanks around the key must be gone from both the vault and memory, while the endpoint is
  // reported back with its /v1 as entered.
  auto res = save({{"api_key", std::string("  ") + kKey + " "}, {"endpoint", relay.base() + "/v1"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u) << res->body;
  // The ordered type keeps the members as they stand in the text. The plain json type sorts its
  // keys and could not show that ok comes first and probe second.
  const auto body = nlohmann::ordered_json::parse(res->body);
  auto it = body.begin();
  EXPECT_EQ(it.key(), "ok");
  EXPECT_EQ((++it).key(), "probe");
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["probe"]["anthropic"]["base"], relay.base());
  EXPECT_EQ(body["probe"]["openai"]["base"], relay.base() + "/v1");
  EXPECT_EQ(body["probe"]["anthropic"]["sent_key"], true);  // plain http, but to this machine
  EXPECT_EQ(body["byok_configured"], true);
  EXPECT_EQ(body["byok_anthropic_base"], relay.base());
  EXPECT_EQ(body["byok_openai_base"], relay.base() + "/v1");
  EXPECT_EQ(body["byok_endpoint"], relay.base() + "/v1");
  EXPECT_EQ(body["installed_apps"]["claude-code"]["api_bound"], true);
  EXPECT_EQ(res->body.find(kKey), std::string::npos);

  EXPECT_EQ(vault::load_secret(s.state.data_dir, "byok_api_key"), kKey);
  EXPECT_EQ(s.state.byok_key->get(), kKey);
  const std::string saved = test::read_file(s.state.state_path);
  EXPECT_EQ(saved.find(kKey), std::string::npos);
  EXPECT_EQ(saved.find("4c1d9e77f0aa"), std::string::npos);
  EXPECT_EQ(gateway->state()->active_upstream().name, "Custom BYOK");

  // A model call through the gateway reaches the relay with the user's key.
  const std::string model_call = R"({"model":"claude-sonnet-4","max_tokens":8,"messages":[]})";
  // The client sends the gateway's local token. The relay must see the user's key in its place,
  // which shows that the gateway swapped them.
  auto call = test::raw_exchange(
      gateway->port(),
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: "
      "tv4_loc_00112233445566778899aabbccddeeff\r\n"
      "anthropic-version: 2023-06-01\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
          std::to_string(model_call.size()) + "\r\n\r\n" + model_call);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200u) << call->body;
  // Each matching request overwrites the flag, so the last POST in the list decides.
  bool forwarded = false;
  for (const auto& head : relay.requests())
    if (head.starts_with("POST /v1/messages")) forwarded = head.find(kKey) != std::string::npos;
  EXPECT_TRUE(forwarded);

  auto probe = s.request("POST", "/api/byok/probe", token);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200u);
  EXPECT_EQ(nlohmann::json::parse(probe->body)["ok"], true);

  // Sets the source to byok first, so that the "none" after the delete is a real reset.
  s.state.state->with([](state::DesktopState& st) { st.installed_apps["claude-code"].api_source = "byok"; });
  auto del = s.request("DELETE", "/api/byok", token);
  ASSERT_TRUE(del);
  ASSERT_EQ(del->status, 200u);
  const auto after = nlohmann::json::parse(del->body);
  EXPECT_EQ(after["ok"], true);
  // The member is present and null, not left out: reading a missing key from a const json is not
  // allowed.
  EXPECT_TRUE(after["probe"].is_null());
  EXPECT_EQ(after["byok_configured"], false);
  EXPECT_EQ(after["installed_apps"]["claude-code"]["api_source"], "none");
  EXPECT_EQ(after["installed_apps"]["claude-code"]["api_bound"], false);
  EXPECT_EQ(gateway->state()->active_upstream(), local_gateway::default_upstream());
  EXPECT_FALSE(vault::load_secret(s.state.data_dir, "byok_api_key"));
  EXPECT_FALSE(s.state.byok_key->get());

  auto again = s.request("POST", "/api/byok/probe", token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400u);
  EXPECT_EQ(again->body, "byok.not_configured");
}

TEST_F(ByokEndpoints, AnUnreachableRelayIsStillSaved) {
  // Nothing listens on this port, so both connections fail at once. The save still answers 200,
  // since the probe result is reported and does not decide whether the key is kept.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto res = save({{"api_key", kKey},
                   {"anthropic_base", dead + "/api"},
                   {"openai_base", dead + "/openai"},
                   {"endpoint", dead + "/entered/"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u) << res->body;
  const auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["probe"]["anthropic"]["code"], "net.connect_failed");
  EXPECT_EQ(body["probe"]["openai"]["code"], "net.connect_failed");
  EXPECT_EQ(body["byok_anthropic_base"], dead + "/api");
  EXPECT_EQ(body["byok_openai_base"], dead + "/openai/v1");
  // With both bases given the endpoint is not used to derive anything, but it is stored as typed,
  // last slash included. Of the bases, /openai gains /v1 and /api stays as it is.
  EXPECT_EQ(body["byok_endpoint"], dead + "/entered/");
  EXPECT_EQ(body["byok_configured"], true);
}

}  // namespace
}  // namespace tv4::server
