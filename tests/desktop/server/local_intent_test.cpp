#include "server/local_intent.hpp"

#include <gtest/gtest.h>

namespace tv4::server {
namespace {

state::DoctorCheck check(std::string id, std::string status, std::string detail = "") {
  state::DoctorCheck c;
  c.id = std::move(id);
  c.status = std::move(status);
  c.detail_en = detail.empty() ? "" : detail + " (en)";
  c.detail_zh = detail.empty() ? "" : detail + "（zh）";
  c.detail_ru = detail.empty() ? "" : detail + " (ru)";
  return c;
}

TEST(LocalIntent, TopicsMatchInOrderInSixLanguages) {
  state::DesktopState s;
  struct Case {
    std::string prompt;
    std::string lang;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"  HELP ME PICK an app  ", "en", "Unlike a normal web chat box"},
      {"聊天框和 Agent 差在哪", "zh", "普通网页聊天框"},
      {"聊天框", "zh-TW", "一般網頁聊天框"},
      {"chatbox", "ja", "一般的な Web チャット"},
      {"chatbox", "ko", "일반 웹 채팅은"},
      {"Помоги выбрать", "ru", "Обычный веб-чат"},
      {"装好了", "zh", "Tolvane 已帮你检查本机环境"},  // 装好 alone: the default
      {"装好了怎么问", "zh", "装好后别再只问"},
      {"first prompt?", "zh-TW", "裝好後別再只問"},
      {"STARTER PROMPT", "ja", "導入後は"},
      {"after installing", "ko", "설치 후에는"},
      {"После установки", "ru", "Не тратьте агента"},
      {"first prompt", "en", "Skip tiny chat requests"},
      {"my Claude won't open", "en", "Tolvane checked all 1 local health probes"},
      {"where do I put the api key", "en", "Tolvane has checked your computer. Open Relay check"},
      {"nothing", "zh-TW", "Tolvane 已為您檢查本機環境"},
      {"nothing", "ja", "Tolvane がこのパソコンの環境を確認しました。「リレー診断」"},
      {"nothing", "ko", "Tolvane가 이 컴퓨터의 환경을 확인했어요. '릴레이 점검'"},
      {"nothing", "ru", "Tolvane проверил ваш компьютер. Во вкладке «Проверка ретранслятора»"},
      {"nothing", "", "Tolvane 已帮你检查本机环境"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + " / " + c.lang);
    const auto r = match_local_intent(s, c.prompt, c.lang);
    EXPECT_TRUE(r.reply.starts_with(c.starts_with)) << r.reply;
    EXPECT_EQ(r.action, "reply_only");
  }
}

TEST(LocalIntent, KeyQuestionsInPartnerModeGetTheRelayNotice) {
  state::DesktopState s;
  s.partner_mode = true;
  EXPECT_EQ(match_local_intent(s, "where do I put the api key", "en").reply,
            "You're using a key from your relay, . For keys, quota and billing, please contact your relay "
            "directly. Tolvane's app setup, tuning, checks and restore points work as usual.");
  s.relay = state::RelayInfo{"relay.example.com", "", "", std::nullopt};
  EXPECT_NE(match_local_intent(s, "apikey", "en").reply.find("your relay, relay.example.com. For"),
            std::string::npos);
  s.relay->profile = state::RelayProfile{"p", "Example Relay", "", ""};
  EXPECT_NE(match_local_intent(s, "Codex", "en").reply.find("Example Relay (relay.example.com). For keys"),
            std::string::npos);
  s.relay->profile->support_url = "https://support.example.com";
  EXPECT_NE(
      match_local_intent(s, "ключ", "ru").reply.find("напрямую (поддержка: https://support.example.com)."),
      std::string::npos);
  EXPECT_NE(
      match_local_intent(s, "密钥", "zh").reply.find("中转站「Example Relay (relay.example.com)」的 Key"),
      std::string::npos);
  EXPECT_NE(match_local_intent(s, "key", "ko").reply.find(" (고객센터: https://support.example.com)."),
            std::string::npos);
  // A health question is tested before the key words.
  EXPECT_TRUE(match_local_intent(s, "claude won't open", "en").reply.starts_with("Tolvane checked all"));
}

TEST(LocalIntent, DoctorSummaryCountsWarningsFixesAndNotes) {
  const std::vector<state::DoctorCheck> mixed = {
      check("dead-proxy", "warn", "proxy 15721 is dead"), check("utf8-config", "warn", "bom"),
      check("local-gateway", "ok"), check("gateway-health", "ok"), check("sandbox-env", "pending")};
  struct Case {
    std::vector<state::DoctorCheck> checks;
    std::string lang;
    std::string want;
  };
  const std::vector<Case> cases = {
      {mixed, "en",
       "Tolvane ran a quick check on your computer and found 2 issue(s) to look at. 1 of them can be fixed "
       "with "
       "the Fix button in Relay check; Tolvane saves a restore point first. proxy 15721 is dead (en)"},
      {mixed, "zh",
       "Tolvane 刚帮你快速扫了一遍本机环境，发现 2 项需要处理。其中 1 项可以在「中转检查」点击「修复」处理，"
       "Tolvane 会先存好还原点。proxy 15721 is dead（zh）"},
      {mixed, "ko",
       "Tolvane가 로컬 환경을 점검한 결과 확인이 필요한 항목 2건을 발견했어요. 그중 1건은 '릴레이 점검'의 "
       "'수정' "
       "버튼으로 해결할 수 있어요(복원 지점을 먼저 저장합니다). proxy 15721 is dead (en)"},
      {{check("local-gateway", "warn", "gateway down")},
       "ru",
       "Tolvane провёл быструю проверку компьютера: требуют внимания пункты (1 шт.). gateway down (ru)"},
      {{check("a", "ok"), check("b", "ok"), check("c", "pending")},
       "en",
       "Tolvane checked 2 local health probes and they look fine; 1 more check(s) are still running. Ask me "
       "again "
       "in a moment."},
      {{check("a", "ok"), check("c", "pending")},
       "ja",
       "Tolvane が 1 項目を診断し、正常でした。残り 1 "
       "件はまだ確認中です。少し待ってからもう一度お尋ねください。"},
      {{},
       "zh-TW",
       "Tolvane 已完成 1 "
       "項核心健康檢測（代理連接埠、本機閘道與隔離環境）：目前全部正常！若個別軟體仍無法啟動，"
       "可在「應用程式」重新安裝，或於「還原點」還原到先前的狀態。"},
      {{check("a", "ok"), check("b", "ok"), check("c", "ok")},
       "en",
       "Tolvane checked all 3 local health probes (proxy ports, local smart gateway, and isolated sandbox): "
       "everything looks healthy! If a specific app still will not open, install it again from Apps, or roll "
       "back a change in Restore points."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(doctor_summary(c.checks, c.lang), c.want);
  }
}

TEST(LocalIntent, KnowledgeBaseReplyFromTheFirstHit) {
  kb_store::KbSearchHit hit;
  hit.title = "Codex CLI";
  hit.quick_answer = "Set the base URL.";
  hit.score = 16.0;
  hit.config_rows = {{"base", "https://a.example"}, {"key", "sk-…"}, {"model", "m"}, {"extra", "x"}};
  EXPECT_EQ(
      kb_hit_reply({hit}, "zh"),
      "已为你从 Tolvane 教程知识库命中权威指南：**Codex CLI**\n\nSet the base URL.\n\n核心配置参数：\n"
      "• base：https://a.example\n• key：sk-…\n• model：m\n\n点击下方引用教程卡可查看完整安装配置步骤。");
  EXPECT_EQ(
      kb_hit_reply({hit}, "ko"),
      "Found the official Tolvane setup guide for you: **Codex CLI**\n\nSet the base URL.\n\nKey "
      "parameters:\n• base: https://a.example\n• key: sk-…\n• model: m\n\nOpen the reference card below for "
      "complete step-by-step instructions.");
  hit.config_rows.clear();
  EXPECT_EQ(
      kb_hit_reply({hit}, "ru"),
      "Нашёл официальное руководство Tolvane: **Codex CLI**\n\nSet the base URL.\n\nОткройте карточку ниже, "
      "чтобы посмотреть пошаговую инструкцию и команды.");
  hit.score = 15.9;
  EXPECT_FALSE(kb_hit_reply({hit}, "en"));
  EXPECT_FALSE(kb_hit_reply({}, "en"));
}

TEST(LocalIntent, ResponseLeavesOutAnAbsentSource) {
  AskTikoResponse r{"r", "reply_only", std::nullopt, {}, {}};
  EXPECT_EQ(to_json(r).dump(), R"({"reply":"r","action":"reply_only","kb_hits":[],"suggested_ops":[]})");
  r.source = "cloud";
  EXPECT_EQ(to_json(r).dump(),
            R"({"reply":"r","action":"reply_only","source":"cloud","kb_hits":[],"suggested_ops":[]})");
}

}  // namespace
}  // namespace tv4::server
