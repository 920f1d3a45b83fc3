#include "pc_ops/proxy_repair.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/pc_ops/ops_fixture.hpp"
#include "relay_doctor/dead_proxy_probe.hpp"
#include "support/fake_http_server.hpp"

namespace tv4::pc_ops {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::OpsServer;

TEST(ProxyRepair, SummaryMatrix) {
  const std::vector<std::uint16_t> ports{15721};
  struct Case {
    std::string lang;
    ScanCounts counts;
    ProbeResult probe;
    std::string title, summary;
  };
  const std::string healed2_en =
      "Saved a restore point, then pointed 2 tool config(s) that used a stopped local proxy at the local "
      "Tolvane "
      "gateway.";
  const std::string healed1_zh =
      "已先创建还原点，并把 1 个指向已停止本地代理的工具配置改为经本机 Tolvane 网关。";
  const std::string left1_zh =
      "发现 1 个工具配置仍指向已停止的本地代理（CC Switch "
      ":15721），未作改动：请先启动该代理，或在工具里改回你自己的接口地址。"
      "已创建还原点。";
  const std::string left1_en =
      "1 tool config(s) still point at a stopped local proxy (CC Switch :15721). They were left unchanged; "
      "start "
      "that proxy or set the tool back to your own API address. A restore point was saved.";
  const std::string healed1_ru =
      "Снимок сохранён; настройки инструментов (1), указывавшие на остановленный локальный прокси, "
      "переключены на "
      "локальный шлюз Tolvane.";
  const std::string left1_ru =
      "Настройки инструментов (1) указывают на остановленный локальный прокси (CC Switch :15721) и не "
      "изменены: "
      "запустите прокси или верните свой адрес API. Снимок сохранён.";
  const std::vector<Case> cases = {
      {"en",
       {0, 0, std::nullopt},
       ProbeResult::Passed,
       "Proxy Check Stopped",
       "The check stopped with an error; see the details."},
      {"zh", {0, 0, std::nullopt}, ProbeResult::Failed, "死代理检查未完成", "检查中途出错，详见明细。"},
      {"ru",
       {0, 0, std::nullopt},
       ProbeResult::Skipped,
       "Проверка прокси прервана",
       "Проверка прервана с ошибкой, см. подробности."},
      {"en",
       {2, 0, ports},
       ProbeResult::Passed,
       "Dead-Proxy Configs Pointed at the Gateway",
       healed2_en + " Cloud reachability verified."},
      {"en",
       {2, 0, ports},
       ProbeResult::Failed,
       "Dead-Proxy Configs Pointed at the Gateway",
       healed2_en + " The cloud probe did not pass; see the details."},
      {"en", {2, 0, ports}, ProbeResult::Skipped, "Dead-Proxy Configs Pointed at the Gateway", healed2_en},
      {"en",
       {0, 0, ports},
       ProbeResult::Skipped,
       "Proxy Check Complete: Nothing to Fix",
       "Nothing to fix: no tool config was changed."},
      {"zh",
       {0, 0, ports},
       ProbeResult::Passed,
       "未发现需要处理的配置",
       "没有需要修复的死代理配置，未改动任何工具配置。云端直连探测正常。"},
      {"ru",
       {0, 0, ports},
       ProbeResult::Failed,
       "Проверка прокси завершена: исправлять нечего",
       "Исправлять нечего: настройки инструментов не изменены. Проверка связи с облаком не прошла, см. "
       "подробности."},
      {"zh", {1, 1, ports}, ProbeResult::Passed, "死代理已检查，1 个配置未改动", healed1_zh + left1_zh},
      {"en",
       {0, 1, ports},
       ProbeResult::Failed,
       "Proxy Check Complete: 1 Config(s) Left Unchanged",
       left1_en},
      {"ru",
       {1, 1, ports},
       ProbeResult::Skipped,
       "Проверка прокси завершена: без изменений (1)",
       healed1_ru + " " + left1_ru},
      {"zh-TW",
       {1, 0, ports},
       ProbeResult::Failed,
       "死代理配置已改为经本机网关",
       healed1_zh + "云端直连探测未通过，详见明细。"},
      {"ja",
       {0, 0, ports},
       ProbeResult::Passed,
       "Proxy Check Complete: Nothing to Fix",
       "Nothing to fix: no tool config was changed. Cloud reachability verified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + std::to_string(c.counts.healed) + "/" + std::to_string(c.counts.left));
    const auto [title, summary] = heal_proxy_summary(c.lang, c.counts, c.probe);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(summary, c.summary);
  }
}

TEST(ProxyRepair, CloudProbeAgainstLoopbackServers) {
  struct Case {
    std::string status;
    ProbeResult result;
    std::string plain_tail, streamed_tail;
  };
  const std::vector<Case> cases = {
      {"200 OK", ProbeResult::Passed, " -> HTTP 200 OK", " -> HTTP 200 OK"},
      {"204 No Content", ProbeResult::Passed, " -> HTTP 200 OK", " -> HTTP 200 OK"},
      {"503 Service Unavailable", ProbeResult::Failed, " -> HTTP 503 Service Unavailable", " -> HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer server([&](const std::string&) { return FakeHttpServer::reply(c.status, ""); });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/healthz";
    const ProbeReport plain = probe_cloud(url, OpForm::Plain);
    const ProbeReport streamed = probe_cloud(url, OpForm::Streamed);
    EXPECT_EQ(plain.result, c.result);
    EXPECT_EQ(plain.line, "Cloud probe: " + url + c.plain_tail);
    EXPECT_EQ(streamed.line, "Cloud probe: " + url + c.streamed_tail);
    EXPECT_EQ(plain.level, c.result == ProbeResult::Passed ? "ok" : "warn");
    ASSERT_EQ(server.request_lines().size(), 2u);
    EXPECT_EQ(server.request_lines()[0], "GET /healthz HTTP/1.1");
    EXPECT_EQ(server.requests()[0].find("uthorization"), std::string::npos);
  }

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/healthz";
  const ProbeReport refused = probe_cloud(closed, OpForm::Plain);
  EXPECT_EQ(refused.result, ProbeResult::Failed);
  EXPECT_EQ(refused.line->rfind("Cloud probe unreachable (check system proxy/VPN): ", 0), 0u)
      << *refused.line;
  EXPECT_EQ(
      probe_cloud(closed, OpForm::Streamed).line->rfind("Cloud probe unreachable (check proxy/VPN): ", 0),
      0u);

  FakeHttpServer silent([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::seconds(7));
    return std::string();
  });
  const auto started = std::chrono::steady_clock::now();
  const ProbeReport slow =
      probe_cloud("http://127.0.0.1:" + std::to_string(silent.port()) + "/healthz", OpForm::Plain);
  EXPECT_EQ(slow.result, ProbeResult::Failed);
  EXPECT_EQ(slow.line->rfind("Cloud probe unreachable (check system proxy/VPN): ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(6'500));
}

std::vector<std::string> event_lines(const std::vector<OpProgressEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<OpProgressEvent::Step>(&e.event))
      out.push_back("step " + s->step_id + " " + s->status + " " + s->detail);
    if (const auto* l = std::get_if<OpProgressEvent::Log>(&e.event))
      out.push_back("log " + l->level + " " + l->line);
  }
  return out;
}

TEST(ProxyRepair, HealsRecordsAndProbes) {
  OpsServer s;
  if (!relay_doctor::listening_loopback_ports(std::vector<std::uint16_t>{3425}).empty())
    GTEST_SKIP() << "something listens on 3425";
  const auto& data = s.state.data_dir;
  test::write_file(data / ".claude/settings.json",
                   R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:3425/api"}})");
  test::write_file(data / ".magpie/providers.json",
                   R"({"relay-b":{"baseUrl":"https://b.example/v1","apiKey":"sk-b-secret-2"}})");
  FakeHttpServer cloud([](const std::string&) { return FakeHttpServer::reply("200 OK", "{}"); });
  const std::string url = "http://127.0.0.1:" + std::to_string(cloud.port()) + "/healthz";

  std::vector<OpProgressEvent> events;
  const PcOpOutcome out = heal_network_proxy(
      s.state, "heal_network_proxy", "en", false, OpForm::Streamed,
      [&](OpProgressEvent e) { events.push_back(std::move(e)); }, url);
  ASSERT_TRUE(out.ok) << out.details[0];
  ASSERT_TRUE(out.snapshot_id);
  EXPECT_EQ(out.title, "Dead-Proxy Configs Pointed at the Gateway");
  EXPECT_TRUE(out.summary.ends_with("gateway. Cloud reachability verified.")) << out.summary;
  ASSERT_EQ(out.details.size(), 2u);
  EXPECT_EQ(out.details[1], "Cloud probe: " + url + " -> HTTP 200 OK");
  const auto lines = event_lines(events);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "log ok " + out.details[0]);
  EXPECT_EQ(lines[1], "step snapshot done " + *out.snapshot_id);
  EXPECT_EQ(lines[2], "step apply running Checking local proxy pointers...");
  EXPECT_EQ(lines[3], "step apply done Pointed 1 tool config(s) at the local Tolvane gateway");
  EXPECT_EQ(lines[4], "step verify running GET " + url);
  EXPECT_EQ(lines[6], "step verify done Connectivity check complete");
  // The imported key never reaches a text.
  for (const auto& t : lines) EXPECT_EQ(t.find("sk-b-secret"), std::string::npos);
  for (const auto& t : out.details) EXPECT_EQ(t.find("sk-b-secret"), std::string::npos);
  EXPECT_EQ(out.summary.find("sk-b-secret"), std::string::npos);

  const state::DesktopState st = s.state.state->get();
  ASSERT_FALSE(st.snapshots.empty());
  EXPECT_EQ(st.snapshots[0].snapshot_id, *out.snapshot_id);
  EXPECT_TRUE(st.legacy_migrated);
  EXPECT_EQ(test::read_text(data / ".claude/settings.json").find("3425"), std::string::npos);
  EXPECT_NE(test::read_text(s.state.state_path).find(*out.snapshot_id), std::string::npos);

  // Relay text mode: no probe at all.
  events.clear();
  const PcOpOutcome quiet = heal_network_proxy(
      s.state, "heal_network_proxy", "en", true, OpForm::Streamed,
      [&](OpProgressEvent e) { events.push_back(std::move(e)); }, url);
  EXPECT_EQ(quiet.summary, "Nothing to fix: no tool config was changed.");
  EXPECT_EQ(quiet.details.size(), 1u);
  for (const auto& t : event_lines(events)) EXPECT_EQ(t.find("verify"), std::string::npos) << t;
  EXPECT_EQ(cloud.request_lines().size(), 1u);
}

TEST(ProxyRepair, AFailedScanIsReportedAndTheStateStillSaved) {
  OpsServer s;
  s.state.core->with([](app_state::CoreContext& c) { c.snapshot_store.reset(); });
  std::filesystem::remove(s.state.state_path);
  std::vector<OpProgressEvent> events;
  const PcOpOutcome out = heal_network_proxy(
      s.state, "heal_network_proxy", "en", true, OpForm::Streamed,
      [&](OpProgressEvent e) { events.push_back(std::move(e)); }, "");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.title, "Proxy Check Stopped");
  EXPECT_EQ(out.details, (std::vector<std::string>{"Legacy scan stopped: snapshot manager unavailable"}));
  EXPECT_FALSE(out.snapshot_id);
  EXPECT_EQ(event_lines(events),
            (std::vector<std::string>{"step snapshot error checked",
                                      "step apply running Checking local proxy pointers...",
                                      "step apply error Legacy scan stopped with an error"}));
  EXPECT_TRUE(std::filesystem::exists(s.state.state_path));

  const PcOpOutcome import = switch_provider_profile(s.state, "switch_provider_profile",
                                                     {{"action", "import_legacy"}}, "en", OpForm::Plain);
  EXPECT_FALSE(import.ok);
  EXPECT_EQ(import.title, "CC Switch / Magpie Check Stopped");
  EXPECT_EQ(import.summary, "The legacy scan stopped with an error: snapshot manager unavailable");
}

TEST(ProxyRepair, SwitchImportsOnlyForTheExactAction) {
  OpsServer s;
  const PcOpOutcome import = switch_provider_profile(s.state, "switch_provider_profile",
                                                     {{"action", "import_legacy"}}, "en", OpForm::Streamed);
  EXPECT_TRUE(import.ok);
  ASSERT_TRUE(import.snapshot_id);
  EXPECT_TRUE(import.details.empty());
  EXPECT_EQ(s.state.state->get().snapshots.at(0).snapshot_id, *import.snapshot_id);

  struct Case {
    json params;
    std::string lang;
    OpForm form;
    std::string title, summary;
  };
  const std::vector<Case> cases = {
      {{{"action", "Import_Legacy"}},
       "en",
       OpForm::Plain,
       "Synced Provider Profile Across Apps",
       "Synchronized active API endpoints across installed tools."},
      {json::object(), " en ", OpForm::Plain, "Synced Provider Profile Across Apps",
       "Synchronized active API endpoints across installed tools."},
      {{{"action", 5}},
       "ru",
       OpForm::Plain,
       "已将当前配置档同步到全部已装软件",
       "已将当前生效的接口地址与配置无损同步到全部已安装 AI 工具。"},
      {json::object(), "ru", OpForm::Streamed, "Синхронизация завершена",
       "Активные эндпоинты синхронизированы."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump() + c.lang);
    const PcOpOutcome out =
        switch_provider_profile(s.state, "switch_provider_profile", c.params, c.lang, c.form);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.title, c.title);
    EXPECT_EQ(out.summary, c.summary);
    EXPECT_FALSE(out.snapshot_id);
  }
}

}  // namespace
}  // namespace tv4::pc_ops
