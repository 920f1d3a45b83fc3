/*
 * Checks the doctor rows by calling the relay_doctor functions directly, with no desktop server
 * involved. Some tests run the whole scan on a fresh DesktopState and read the rows it leaves in
 * doctor_checks; others call the builders of single rows, the upsert, or the fix step on a
 * hand-made list. Texts are compared word for word, many of them in Chinese, English and Russian,
 * so a change of wording has to be made here as well. Rows are found by id or by position, which
 * makes their order part of what is tested.
 */
#include "relay_doctor/doctor_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::server {
namespace {

using state::DoctorCheck;

// Keeps the order and any duplicates of the list, so one ElementsAre on the result checks order,
// count and the absence of extra rows together.
std::vector<std::string> ids(const std::vector<DoctorCheck>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// The result refers into s.doctor_checks and is good only until that list changes, so look the row
// up again after another scan. If an id occurs twice the first one wins; a missing id throws and
// ends the test with the id in the message.
const DoctorCheck& row(const state::DesktopState& s, std::string_view id) {
  for (const auto& r : s.doctor_checks)
    if (r.id == id) return r;
  throw std::runtime_error("no row " + std::string(id));
}

// Runs the scan in its good state: a listener answers on the gateway port, the sandbox folder can
// be made, and the summary is present but empty.
TEST(DoctorRows, FiveRowsInOrderWithTheirFixedTexts) {
  test::TempDir dir;
  test::FakeHttpServer listener([](const std::string&) { return test::FakeHttpServer::reply("200 OK"); });
  state::DesktopState s;
  // Untested leaves it to the scan to find out whether the port answers, so the "ok" of
  // local-gateway depends on the listener above. An empty summary means that the tools were
  // checked and nothing was found; passing std::nullopt instead would give "pending".
  relay_doctor::run_doctor_scan(s, dir / "sandbox", listener.port(), relay_doctor::GatewayStatus::Untested,
                                relay_doctor::DeadProxySummary{});
  // Has to be an ASSERT: the loop below reads doctor_checks by index and would run past the end of
  // a shorter list.
  ASSERT_THAT(ids(s.doctor_checks), testing::ElementsAre("dead-proxy", "local-gateway", "sandbox-env",
                                                         "utf8-config", "gateway-health"));
  // The port is known only once the listener exists, so the gateway texts are put together at run
  // time.
  const std::string p = std::to_string(listener.port());

  // Here status comes right after id, while a DoctorCheck is filled as id, three titles, status,
  // three details. Both hold plain strings, so a row copied from one form to the other compiles
  // even with its fields shifted.
  struct Expect {
    std::string id, status, title_zh, title_en, title_ru, detail_zh, detail_en, detail_ru;
  };
  // Must stay in the order of the ElementsAre above, since rows are matched by position. The
  // sandbox titles expect the full path, which holds while the temp folder lies outside HOME; a
  // path under HOME is shown with "~", as a later test checks.
  const Expect rows[] = {
      {"dead-proxy", "ok", "旧工具死代理端口扫描 (:15721 / :3425)",
       "Legacy Dead-Proxy Port Scan (:15721 / :3425)", "Проверка зависших прокси (:15721 / :3425)",
       "未发现指向已停止本地代理的配置。", "No tool config points at a stopped local proxy.",
       "Нет настроек инструментов, указывающих на остановленный локальный прокси."},
      {"local-gateway", "ok", "本地智能路由网关 (127.0.0.1:" + p + ")",
       "Local Smart Gateway (127.0.0.1:" + p + ")", "Локальный смарт-шлюз (127.0.0.1:" + p + ")",
       "tv4-core 本地智能网关已在 127.0.0.1:" + p + " 在线监听。",
       "tv4-core local smart gateway listening on 127.0.0.1:" + p + ".",
       "Локальный смарт-шлюз tv4-core активен на 127.0.0.1:" + p + "."},
      {"sandbox-env", "ok", "便携隔离沙箱 (" + (dir / "sandbox").string() + ")",
       "Portable Sandbox (" + (dir / "sandbox").string() + ")",
       "Портативная песочница (" + (dir / "sandbox").string() + ")",
       "目录权限正常，支持中文/俄文与空格路径，零全局污染。",
       "Write permissions healthy, Unicode/space paths verified, zero global pollution.",
       "Права записи в порядке, пути с Unicode и пробелами поддерживаются."},
      {"utf8-config", "ok", "UTF-8 无 BOM 与注释保真引擎", "UTF-8 No-BOM & Comment Preservation Engine",
       "Движок UTF-8 без BOM и сохранения комментариев", "TOML 单引号字面量与 JSONC 无损写入校验通过。",
       "TOML literal path writer and lossless JSONC patcher passed self-check.",
       "Запись литералов TOML и JSONC прошла самопроверку."},
      {"gateway-health", "ok", "本地安全回路 & Ed25519 验签内核", "Local Loopback Guard & Ed25519 Verifier",
       "Локальный шлюз и проверка Ed25519", "127.0.0.1 令牌校验已启用，防浏览器 SSRF 护盾在线。",
       "127.0.0.1 loopback token guard active against browser SSRF.",
       "Токен-защита 127.0.0.1 от браузерного SSRF активна."},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Names the row in a failure message; the EXPECT lines are the same for all five rows and
    // would not tell which one failed.
    SCOPED_TRACE(rows[i].id);
    const DoctorCheck& r = s.doctor_checks[i];
    EXPECT_EQ(r.status, rows[i].status);
    EXPECT_EQ(r.title_zh, rows[i].title_zh);
    EXPECT_EQ(r.title_en, rows[i].title_en);
    EXPECT_EQ(r.title_ru, rows[i].title_ru);
    EXPECT_EQ(r.detail_zh, rows[i].detail_zh);
    EXPECT_EQ(r.detail_en, rows[i].detail_en);
    EXPECT_EQ(r.detail_ru, rows[i].detail_ru);
  }
  // Nothing in this test creates the folder, so its presence shows that the scan made it.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sandbox"));
}

TEST(DoctorRows, DeadProxyRowFollowsTheSummary) {
  // The summary holds the running ports, the stopped ports, and the number of configs that point
  // at a stopped one. Here 2 becomes the count in the text, while 15721 is shown with the name of
  // its tool and 9999, which has none, as a bare ":9999". The ports keep the order given; they are
  // not sorted.
  const DoctorCheck warn =
      relay_doctor::dead_proxy_check(relay_doctor::DeadProxySummary{{}, {15721, 9999}, 2});
  EXPECT_EQ(warn.status, "warn");
  EXPECT_EQ(
      warn.detail_en,
      "2 tool config(s) point at a local proxy that is not running (CC Switch :15721 / :9999), so those "
      "tools cannot connect. Start that proxy, or set the tool back to your own API address.");
  EXPECT_EQ(
      warn.detail_zh,
      "2 个工具配置指向未运行的本地代理（CC Switch :15721 / :9999），这些工具现在连不上。请先启动该代理，"
      "或在工具里改回你自己的接口地址。");
  EXPECT_EQ(
      warn.detail_ru,
      "Настройки инструментов (2) указывают на неработающий локальный прокси (CC Switch :15721 / :9999), "
      "поэтому эти инструменты не подключаются. Запустите прокси или верните в инструменте свой адрес API.");

  // A running proxy alone is no problem: the row stays "ok", but its detail names the port instead
  // of using the text for an empty summary. The title does not depend on the summary.
  const DoctorCheck running = relay_doctor::dead_proxy_check(relay_doctor::DeadProxySummary{{3425}, {}, 0});
  EXPECT_EQ(running.status, "ok");
  EXPECT_EQ(running.detail_en, "A local proxy is running (Magpie :3425); nothing was changed.");
  EXPECT_EQ(running.detail_zh, "检测到本机代理（Magpie :3425）正在运行，未作改动。");
  EXPECT_EQ(running.detail_ru, "Работает локальный прокси (Magpie :3425); ничего не изменено.");
  EXPECT_EQ(running.title_en, "Legacy Dead-Proxy Port Scan (:15721 / :3425)");
}

TEST(DoctorRows, WithoutSummaryTheFirstRowIsPendingAndAnIdleGatewayWarns) {
  // A port with no listener, so that the scan's own check of the gateway must fail.
  const std::uint16_t port = test::free_loopback_port();
  state::DesktopState s;
  // The first nullopt is the sandbox path, the last one the missing summary. Without a summary the
  // scan still adds the dead-proxy row, as "pending", so the list has five rows from the start.
  relay_doctor::run_doctor_scan(s, std::nullopt, port, relay_doctor::GatewayStatus::Untested, std::nullopt);
  ASSERT_EQ(s.doctor_checks.size(), 5u);
  EXPECT_EQ(s.doctor_checks[0].id, "dead-proxy");
  EXPECT_EQ(s.doctor_checks[0].status, "pending");
  EXPECT_EQ(s.doctor_checks[0].detail_en, "Checking whether a tool config points at a stopped local proxy…");
  // Use this reference only before the second scan below, which may rebuild the list it points
  // into.
  const DoctorCheck& gw = row(s, "local-gateway");
  EXPECT_EQ(gw.status, "warn");
  EXPECT_EQ(gw.detail_en, "Local smart gateway is not listening on 127.0.0.1:" + std::to_string(port) + ".");
  EXPECT_EQ(gw.detail_zh,
            "127.0.0.1:" + std::to_string(port) + " 本地智能网关未监听（可能被禁用或端口占用）。");

  // A status given by the caller is taken as it is.
  relay_doctor::run_doctor_scan(s, std::nullopt, port, relay_doctor::GatewayStatus::Listening, std::nullopt);
  // Still nothing listens on the port, so a real connection attempt would give "warn" here; "ok"
  // can only come from the Listening passed in.
  EXPECT_EQ(row(s, "local-gateway").status, "ok");
}

TEST(DoctorRows, UpsertReplacesInPlaceOrPutsTheRowFirst) {
  state::DesktopState s;
  // No dead-proxy row yet: the new one must go in front of the existing row, not at the end.
  s.doctor_checks = {DoctorCheck{"utf8-config", "", "", "", "ok", "", "", ""}};
  relay_doctor::upsert_dead_proxy_check(s, relay_doctor::dead_proxy_check(relay_doctor::DeadProxySummary{}));
  ASSERT_THAT(ids(s.doctor_checks), testing::ElementsAre("dead-proxy", "utf8-config"));
  // Now the row exists, at index 1. It must keep that place while its status goes from "pending"
  // to "warn"; moving it to the front would fail the order check below.
  s.doctor_checks = {DoctorCheck{"utf8-config", "", "", "", "ok", "", "", ""},
                     DoctorCheck{"dead-proxy", "", "", "", "pending", "", "", ""}};
  relay_doctor::upsert_dead_proxy_check(
      s, relay_doctor::dead_proxy_check(relay_doctor::DeadProxySummary{{}, {15721}, 1}));
  ASSERT_THAT(ids(s.doctor_checks), testing::ElementsAre("utf8-config", "dead-proxy"));
  EXPECT_EQ(s.doctor_checks[1].status, "warn");
}

TEST(DoctorRows, SandboxRowWarnsOnlyWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  // Stands where the check would need a folder, so that creating "sandbox" below it fails.
  test::write_file(dir / "file", "x");
  // A regular file as parent stops the creation even for root.
  EXPECT_EQ(relay_doctor::sandbox_env_check(dir / "file" / "sandbox").status, "warn");
  EXPECT_EQ(relay_doctor::sandbox_env_check(dir / "file" / "sandbox").detail_en,
            "The sandbox folder could not be created; check its permissions and free disk space.");
  // A folder that already exists counts as success, and so does having no path at all.
  EXPECT_EQ(relay_doctor::sandbox_env_check(dir.path()).status, "ok");
  EXPECT_EQ(relay_doctor::sandbox_env_check(std::nullopt).status, "ok");
}

TEST(DoctorRows, SandboxTitleNamesTheRealFolderAsTheUserWritesIt) {
  test::TempDir home;
  // Points HOME at the temp folder, so the "~" in the titles does not depend on who runs the test.
  // XDG_DATA_HOME is cleared because it would otherwise decide the default data folder.
  test::ScopedEnv h("HOME", home.path().string());
  test::ScopedEnv x("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(relay_doctor::sandbox_env_check(home / "data/tolvane").title_en,
            "Portable Sandbox (~/data/tolvane)");
  // With no path given, the title names the default data folder, which under the settings above is
  // .local/share below HOME. The shortening to "~" applies in each language.
  EXPECT_EQ(relay_doctor::sandbox_env_check(std::nullopt).title_ru,
            "Портативная песочница (~/.local/share/tolvane)");
  EXPECT_EQ(relay_doctor::sandbox_env_check(std::nullopt).title_zh, "便携隔离沙箱 (~/.local/share/tolvane)");
}

TEST(DoctorFix, TextsForEachOutcome) {
  test::TempDir dir;
  // Builds a new list for each case, because the fix writes into the one it gets. The title "t"
  // and the status "warn" are markers that show afterwards which fields were touched.
  const auto rows = [] {
    return std::vector<DoctorCheck>{
        DoctorCheck{"dead-proxy", "t", "t", "t", "pending", "", "", ""},
        DoctorCheck{"sandbox-env", "", "", "", "warn", "", "", ""},
    };
  };
  // Counts of configs healed and left alone, and the ports the latter point at. An empty zh or ru
  // means that the text is not compared in that case, not that it should be empty.
  struct Case {
    const char* name;
    std::size_t healed, left;
    std::vector<std::uint16_t> ports;
    const char* status;
    std::string en, zh, ru;
  };
  const std::string healed3_en =
      "Saved a restore point, then pointed 3 tool config(s) that used a stopped local proxy at the local "
      "Tolvane "
      "gateway.";
  const std::string healed1_en =
      "Saved a restore point, then pointed 1 tool config(s) that used a stopped local proxy at the local "
      "Tolvane "
      "gateway.";
  const std::string healed1_zh =
      "已先生成还原点，并把 1 个指向已停止本地代理的工具配置改为经本机 Tolvane 网关。";
  const std::string healed1_ru =
      "Снимок сохранён; настройки инструментов (1), указывавшие на остановленный локальный прокси, "
      "переключены на "
      "локальный шлюз Tolvane.";
  // The ports are listed in the order of the "both" case below, each with the name of its tool.
  const std::string left1_en =
      "1 tool config(s) still point at a stopped local proxy (Magpie :3425 / CC Switch :15721) and were left "
      "unchanged. Start that proxy, or set the tool back to your own API address.";
  const std::string left1_zh =
      "1 个工具配置仍指向已停止的本地代理（Magpie :3425 / CC Switch :15721），未作改动。请先启动该代理，"
      "或在工具里改回你自己的接口地址。";
  const std::string left1_ru =
      "Настройки инструментов (1) указывают на остановленный локальный прокси (Magpie :3425 / CC Switch "
      ":15721) и "
      "не изменены. Запустите прокси или верните в инструменте свой адрес API.";
  // One config left over is enough for "warn", even if others were healed. In "both" the healed
  // sentence comes first and the other follows, joined by a space in English and Russian but with
  // none in Chinese.
  const Case cases[] = {
      {"nothing",
       0,
       0,
       {},
       "ok",
       "Nothing to fix: no tool config was changed.",
       "没有需要修复的死代理配置，未改动任何工具配置。",
       "Исправлять нечего: настройки инструментов не изменены."},
      {"healed", 3, 0, {}, "ok", healed3_en, "", ""},
      {"left",
       0,
       2,
       {15721},
       "warn",
       "2 tool config(s) still point at a stopped local proxy (CC Switch :15721) and were left unchanged. "
       "Start "
       "that proxy, or set the tool back to your own API address.",
       "",
       ""},
      {"both",
       1,
       1,
       {3425, 15721},
       "warn",
       healed1_en + " " + left1_en,
       healed1_zh + left1_zh,
       healed1_ru + " " + left1_ru},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rows();
    relay_doctor::fix_dead_proxy_configs(r, dir.path(), c.healed, c.left, c.ports);
    ASSERT_THAT(ids(r), testing::ElementsAre("dead-proxy", "sandbox-env"));
    EXPECT_EQ(r[0].status, c.status);
    // The fix replaces status and detail only; the title written by the scan stays.
    EXPECT_EQ(r[0].title_en, "t");
    EXPECT_EQ(r[0].detail_en, c.en);
    if (!c.zh.empty()) {
      EXPECT_EQ(r[0].detail_zh, c.zh);
    }
    if (!c.ru.empty()) {
      EXPECT_EQ(r[0].detail_ru, c.ru);
    }
    // The sandbox row is renewed whatever became of the configs: dir exists, so "warn" turns into
    // "ok" even in the cases where the first row warns.
    EXPECT_EQ(r[1].status, "ok");
  }

  // A list without a dead-proxy row gets none.
  std::vector<DoctorCheck> only_sandbox = {DoctorCheck{"sandbox-env", "", "", "", "warn", "", "", ""}};
  // Differs from upsert_dead_proxy_check, which would put the missing row first. The 2 configs
  // left over therefore show up nowhere in this list.
  relay_doctor::fix_dead_proxy_configs(only_sandbox, dir.path(), 0, 2, {15721});
  ASSERT_THAT(ids(only_sandbox), testing::ElementsAre("sandbox-env"));
}

}  // namespace
}  // namespace tv4::server
