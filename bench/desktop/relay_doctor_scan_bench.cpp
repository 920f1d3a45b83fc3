// The relay doctor scan: with the network off over a home with both tools set
// up (against the single operations it is made of, run one after another),
// and with six endpoints on a relay that answers after 500 ms (against the
// six probes run one after another).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "relay_doctor/analyze.hpp"
#include "relay_doctor/scan.hpp"
#include "support/fake_relay.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
using namespace tv4;
using namespace std::chrono_literals;

// Builds one fake home directory and one fake relay, then times a whole scan of them against
// direct calls to its building blocks. setup writes shell files and tool configs whose addresses
// point at the relay, and all the benchmarks share that single instance. run_scan starts the scan
// as a coroutine on a Runtime, and drive passes the report back through a promise while the
// calling thread blocks on its future. The two network benchmarks depend on exactly six endpoints
// coming out of those files.
struct Setup {
  fs::path root;
  test::FakeRelay relay;
  own_endpoint::ToolEnv env;
  relay_doctor::profile::ProviderProfile preset;
  std::vector<std::string> interfaces{"lo", "eth0", "wlan0", "docker0", "tun0"};
};

// The parent directories come first because ofstream doesn't create them. An existing file is
// overwritten.
void put(const fs::path& root, const fs::path& rel, const std::string& text) {
  fs::create_directories((root / rel).parent_path());
  std::ofstream(root / rel, std::ios::binary) << text;
}

Setup& setup() {
  static Setup* s = [] {
    // Allocated once and never deleted, so the relay and the rest stay usable until the process
    // ends.
    auto* out = new Setup;
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    out->root = templ;
    const std::string b = out->relay.base();
    // One path for each endpoint configured below. With 500 ms per answer, six probes in turn take
    // at least 3 s, while six at once can finish in little more than 0.5 s.
    for (const char* p : {"/api", "/openai", "/o1", "/o2", "/o3", "/o4"}) {
      auto answer = test::RelayAnswer::status(200, R"({"data":[]})");
      answer.delay = 500ms;
      out->relay.set(std::string(p) + "/v1/models", answer);
    }
    std::string rc = "# generated\n";
    // Filler, so that the two lines that matter come last. Each shell file has 1 + 60 + 2 = 63
    // lines, and the same text goes into five files.
    for (int i = 0; i < 60; ++i) rc += "export VAR_" + std::to_string(i) + "=\"value\"\n";
    rc += "export ANTHROPIC_AUTH_TOKEN=sk-vrn-0123456789abcdef\nexport HTTPS_PROXY=\n";
    for (const char* f : {".bashrc", ".zshrc", ".profile", ".bash_profile", ".zprofile"})
      put(out->root, f, rc);
    put(out->root, ".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":")" + b + R"(/api"}})");
    // This key has to stand before the first table header, because in TOML a key after a header
    // belongs to that table.
    std::string toml = "openai_base_url = \"" + b + "/openai\"\n";
    for (int i = 1; i <= 4; ++i)
      toml += "[model_providers.p" + std::to_string(i) + "]\nbase_url = \"" + b + "/o" + std::to_string(i) +
              "\"\nenv_key = \"P" + std::to_string(i) + "_KEY\"\n";
    put(out->root, ".codex/config.toml", toml);
    put(out->root, ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-vrn-fedcba9876543210"})");
    put(out->root, ".codex/models_cache.json", R"({"client_version":"0.46.0","models":[]})");
    out->env.home = out->root;
    out->env.os = "linux";
    out->env.vars = {{"HOME", out->root.string()}, {"SHELL", "/bin/zsh"}};
    // These names match the env_key entries written above: provider p1 names P1_KEY, which is set
    // here.
    for (int i = 1; i <= 4; ++i)
      out->env.vars["P" + std::to_string(i) + "_KEY"] = "sk-vrn-provider-key-000" + std::to_string(i);
    out->preset.id = "local";
    out->preset.name = "Local";
    // The preset uses the same two addresses as the tool configs, so it adds none of its own:
    // /api, /openai and /o1 to /o4 make six.
    out->preset.anthropic_base = b + "/api";
    out->preset.openai_base = b + "/openai";
    out->preset.key_prefix = "sk-vrn-";
    return out;
  }();
  return *s;
}

// The context is taken by value, so it lives in the coroutine frame across suspensions. The
// promise is only pointed to, so the caller has to keep it alive until the value is set.
http::Task<void> drive(relay_doctor::ScanContext ctx, std::promise<relay_doctor::RelayDoctorReport>* out) {
  out->set_value(co_await relay_doctor::scan(std::move(ctx)));
}

relay_doctor::RelayDoctorReport run_scan(http::Runtime& rt, bool network) {
  auto& s = setup();
  auto ctx = relay_doctor::make_scan_context(s.env, s.preset, network, false);
  // A fixed port test and a fixed interface list keep the result independent of the machine the
  // benchmark runs on.
  ctx.port_test = relay_doctor::no_port_open;
  ctx.given_interfaces = s.interfaces;
  std::promise<relay_doctor::RelayDoctorReport> p;
  auto f = p.get_future();
  rt.spawn(drive(std::move(ctx), &p));
  return f.get();
}

void ScanOffline(benchmark::State& state) {
  // Created outside the loop, so starting the runtime isn't part of the measured time.
  http::Runtime rt(http::RuntimeOptions{2, 16});
  for (auto _ : state) benchmark::DoNotOptimize(run_scan(rt, false));
}

// The same work without the scan's tasks: two collections, detection, rules.
void OfflineOperations(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // Declared inside the loop, so each pass starts with no findings; the last step moves them
    // away.
    std::vector<relay_doctor::Finding> findings;
    const auto collected = own_endpoint::collect_relay_settings(s.env);
    const auto relevant = relay_doctor::analyze::relevant_settings(collected.settings, s.preset);
    for (auto tool : relay_doctor::analyze::kTools)
      relay_doctor::analyze::credential_rules(tool, relevant, s.preset, s.env, findings);
    relay_doctor::analyze::format_rules(collected.settings,
                                        relay_doctor::analyze::relevance_mask(collected.settings, s.preset),
                                        s.preset, findings);
    const auto proxies = relay_doctor::detect_local_proxies(s.interfaces, relay_doctor::no_port_open);
    const auto defs = own_endpoint::collect_relay_settings(s.env).proxy_definitions;
    relay_doctor::analyze::proxy_state_rules(defs, proxies, s.env, s.preset, collected.settings, findings);
    relay_doctor::analyze::codex_rules(s.env, collected.settings, s.preset, findings);
    benchmark::DoNotOptimize(relay_doctor::finalize_report(s.preset, s.env, std::move(findings)));
  }
}

void ScanSixTargets(benchmark::State& state) {
  http::Runtime rt(http::RuntimeOptions{2, 16});
  for (auto _ : state) {
    const auto r = run_scan(rt, true);
    // Endpoints that fail early would make the scan look fast, so anything but six good answers
    // marks the run as failed.
    if (r.summary.ok != 6) state.SkipWithError("expected six reachable endpoints");
  }
}

void SixProbesInTurn(benchmark::State& state) {
  auto& s = setup();
  const auto collected = own_endpoint::collect_relay_settings(s.env);
  // The targets are worked out before the loop, so only the probes are timed. With a count other
  // than six, the error keeps the loop from running.
  const auto targets = relay_doctor::probe_targets(
      relay_doctor::analyze::relevant_settings(collected.settings, s.preset), s.preset);
  if (targets.size() != 6) state.SkipWithError("expected six targets");
  for (auto _ : state)
    for (const auto& t : targets)
      benchmark::DoNotOptimize(relay_doctor::probe::probe_base(8s, t, s.preset, std::nullopt));
}

BENCHMARK(OfflineOperations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ScanOffline)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is used because a probe mostly waits for the relay and spends little CPU doing so. Two
// passes of six probes already take at least 6 s.
BENCHMARK(SixProbesInTurn)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ScanSixTargets)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
TV4_BENCH_RATIO("ScanOffline/real_time", "OfflineOperations/real_time");
TV4_BENCH_RATIO("ScanSixTargets/iterations:3/real_time", "SixProbesInTurn/iterations:2/real_time");

}  // namespace
