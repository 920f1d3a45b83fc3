#include "relay_doctor/scan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "support/fake_relay.hpp"
#include "support/temp_dir.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tv4::relay_doctor {
namespace {

using namespace std::chrono_literals;
using test::FakeProxy;
using test::FakeRelay;
using test::RelayAnswer;

http::Task<void> drive(ScanContext ctx, std::promise<RelayDoctorReport>* out) {
  out->set_value(co_await scan(std::move(ctx)));
}

const Finding* find(const RelayDoctorReport& r, std::string_view code) {
  for (const auto& f : r.findings)
    if (f.code == code) return &f;
  return nullptr;
}

std::size_t count_check(const RelayDoctorReport& r, std::string_view check) {
  return static_cast<std::size_t>(std::count_if(r.findings.begin(), r.findings.end(),
                                                [&](const Finding& f) { return f.check == check; }));
}

class RelayScan : public ::testing::Test {
 protected:
  RelayScan() {
    relay.set("/api/v1/models", RelayAnswer::status(200, R"({"data":[]})"));
    env.home = home.path();
    env.os = "linux";
    env.vars["HOME"] = home.path().string();
    preset.id = "local";
    preset.name = "Local";
    preset.anthropic_base = relay.base() + "/api";
    preset.openai_base = relay.base() + "/openai";
    preset.key_prefix = "sk-vrn-";
  }

  ScanContext context(bool network = true) {
    ScanContext ctx = make_scan_context(env, preset, network, false);
    ctx.port_test = no_port_open;
    ctx.given_interfaces = std::vector<std::string>{"lo", "eth0"};
    ctx.probe_timeout = 3s;
    return ctx;
  }

  RelayDoctorReport run(ScanContext ctx) {
    std::promise<RelayDoctorReport> out;
    auto future = out.get_future();
    runtime.spawn(drive(std::move(ctx), &out));
    return future.get();
  }

  void write(const std::filesystem::path& rel, const std::string& text) {
    std::filesystem::create_directories((home.path() / rel).parent_path());
    std::ofstream(home.path() / rel) << text;
  }

  // The runtime goes last, so the fakes end lingering probes before it stops.
  http::Runtime runtime{http::RuntimeOptions{2, 16}};
  test::TempDir home;
  FakeRelay relay;
  own_endpoint::ToolEnv env;
  profile::ProviderProfile preset;
};

TEST_F(RelayScan, NetworkOffRunsNoProbes) {
  env.vars["ANTHROPIC_BASE_URL"] = preset.anthropic_base;
  env.vars["HTTPS_PROXY"] = "http://127.0.0.1:9";
  const auto r = run(context(false));
  EXPECT_EQ(count_check(r, "D3"), 0u);
  EXPECT_FALSE(find(r, "proxy.breaks_endpoint"));
  EXPECT_FALSE(find(r, "proxy.not_used"));
  EXPECT_TRUE(find(r, "cred.no_key"));
  EXPECT_TRUE(find(r, "proxy.env_set"));
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(r.provider_id, "local");
  EXPECT_EQ(r.os, "linux");
}

TEST_F(RelayScan, WithoutABaseThePresetIsProbedWithoutKey) {
  relay.set("/api/v1/models", RelayAnswer::status(401));
  env.vars["ANTHROPIC_API_KEY"] = "sk-ant-1234567890";
  const auto r = run(context());
  ASSERT_EQ(count_check(r, "D3"), 1u);
  const auto* f = find(r, "net.ok_unauthenticated");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->tool);
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].find("sk-ant-"), std::string::npos);
}

TEST_F(RelayScan, EqualBasesAreProbedOnce) {
  env.vars["ANTHROPIC_BASE_URL"] = preset.anthropic_base;
  env.vars["ANTHROPIC_AUTH_TOKEN"] = "sk-vrn-1234567890";
  write(".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":")" + preset.anthropic_base + R"("}})");
  const auto r = run(context());
  ASSERT_EQ(count_check(r, "D3"), 1u);
  const auto* f = find(r, "net.ok");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tool, "claude-code");
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_NE(relay.requests()[0].find("Authorization: Bearer sk-vrn-1234567890"), std::string::npos);
}

TEST_F(RelayScan, ToolProxyGivesDirectAndProxiedProbes) {
  FakeProxy proxy;
  env.vars["ANTHROPIC_BASE_URL"] = preset.anthropic_base;
  env.vars["HTTPS_PROXY"] = proxy.url();
  const auto r = run(context());
  ASSERT_EQ(count_check(r, "D3"), 1u);
  const auto* f = find(r, "net.ok");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->params.at("route"), "proxy");
  EXPECT_EQ(f->params.at("direct"), "net.ok");
  EXPECT_EQ(f->params.at("proxy"), proxy.url());
  EXPECT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_FALSE(find(r, "proxy.breaks_endpoint"));

  // Covered by NO_PROXY: direct only.
  env.vars["NO_PROXY"] = "127.0.0.1";
  const auto direct = run(context());
  EXPECT_FALSE(find(direct, "net.ok")->params.contains("route"));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(RelayScan, ProxyThatBreaksTheEndpoint) {
  FakeProxy proxy(true);
  env.vars["ANTHROPIC_BASE_URL"] = preset.anthropic_base;
  env.vars["https_proxy"] = "http://me:secret@127.0.0.1:" + std::to_string(proxy.port());
  const auto r = run(context());
  const auto* f = find(r, "proxy.breaks_endpoint");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tool, "claude-code");
  EXPECT_EQ(f->params, (std::map<std::string, std::string>{
                           {"direct", "net.ok"},
                           {"proxied", "net.http_other"},
                           {"proxy", "http://***@127.0.0.1:" + std::to_string(proxy.port())}}));
  const auto* probe = find(r, "net.http_other");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->params.at("status"), "502");
}

TEST_F(RelayScan, ProxyFoundOnTheMachineButNotUsed) {
  std::unique_ptr<FakeProxy> proxy;
  try {
    proxy = std::make_unique<FakeProxy>(false, 7890);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 7890 is taken";
  }
  proxy->forward_to(relay.port());
  const std::uint16_t closed = [] {
    FakeRelay gone;
    return gone.port();
  }();
  preset.anthropic_base = "http://127.0.0.1:" + std::to_string(closed) + "/api";
  env.vars["ANTHROPIC_BASE_URL"] = preset.anthropic_base;
  auto ctx = context();
  ctx.port_test = [](std::uint16_t p) { return p == 7890 || p == 7891; };
  const auto r = run(std::move(ctx));
  EXPECT_TRUE(find(r, "net.connect_failed"));
  const auto* f = find(r, "proxy.not_used");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->params.at("proxy"), "http://127.0.0.1:7890");
  EXPECT_EQ(find(r, "proxy.local_port_open")->params.at("ports"), "7890, 7891");
}

TEST_F(RelayScan, DeadlineGivesOneTimeout) {
  relay.set("/api/v1/models", RelayAnswer{.raw = {}, .delay = {}, .hang = true});
  relay.set("/openai/v1/models", RelayAnswer{.raw = {}, .delay = {}, .hang = true});
  env.vars["ANTHROPIC_BASE_URL"] = preset.anthropic_base;
  write(".codex/config.toml", "openai_base_url = \"" + preset.openai_base + "\"\n");
  auto ctx = context();
  ctx.probe_timeout = 8s;
  ctx.deadline = ctx.started + 2s;
  const auto before = std::chrono::steady_clock::now();
  const auto r = run(std::move(ctx));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 3s);
  ASSERT_EQ(count_check(r, "D3"), 1u);
  const auto* f = find(r, "net.timeout");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->tool);
  EXPECT_EQ(f->params.at("url"), preset.anthropic_base + "/v1/models, " + preset.openai_base + "/v1/models");
  EXPECT_EQ(f->params.at("status"), "");
  EXPECT_GE(std::stoul(f->params.at("elapsed_ms")), 2000u);
  EXPECT_LT(std::stoul(f->params.at("elapsed_ms")), 2800u);
}

TEST_F(RelayScan, SandboxTouchesNoPort) {
  std::unique_ptr<FakeProxy> listener;
  try {
    listener = std::make_unique<FakeProxy>(false, 7890);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 7890 is taken";
  }
  auto ctx = make_scan_context(env, preset, true, true);
  const auto r = run(std::move(ctx));
  EXPECT_EQ(listener->connections(), 0u);
  EXPECT_FALSE(find(r, "proxy.local_port_open"));
  EXPECT_FALSE(find(r, "proxy.tun_adapter"));
}

TEST(RelayScanRoutes, FallbackChoice) {
  own_endpoint::ToolEnv env;
  LocalProxyState state{{}, {7891, 10809, 7897}};
  ProbeTarget t{"https://api.varnel.example/api", "claude-code", std::nullopt, std::nullopt, false};
  EXPECT_EQ(probe_routes(t, {}, env, state).fallback_proxy, "http://127.0.0.1:7897");
  env.system_proxy = "http=10.0.0.1:3128;https=10.0.0.2:3129";
  EXPECT_EQ(probe_routes(t, {}, env, state).fallback_proxy, "http://10.0.0.2:3129");
  env.system_proxy = "socks5://10.0.0.3:1080";
  EXPECT_EQ(probe_routes(t, {}, env, state).fallback_proxy, "http://127.0.0.1:7897");
  const std::vector<own_endpoint::ProxyDefinition> defs = {
      {"HTTPS_PROXY", "socks5://127.0.0.1:1080", "process-env", false, own_endpoint::SourceKind::ProcessEnv}};
  const auto routes = probe_routes(t, defs, env, state);
  EXPECT_FALSE(routes.own_proxy);       // not an http proxy
  EXPECT_FALSE(routes.fallback_proxy);  // the tool has a proxy variable
}

}  // namespace
}  // namespace tv4::relay_doctor
