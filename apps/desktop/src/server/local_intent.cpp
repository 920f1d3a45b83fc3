#include "server/local_intent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "i18n/lang.hpp"
#include "i18n/text.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace tv4::server {

namespace {

struct DoctorSentences {
  std::string_view found, fixable, pending, healthy;
};
struct RelayTexts {
  std::string_view notice, suffix;
};
struct KbReplyTexts {
  std::string_view opening, rows_heading, closing_rows, closing_plain;
};

constexpr i18n::Text kChooseAgent{
    "普通网页聊天框只能一段段复制粘贴问答；真 Agent 能直接读写你电脑里的整个文件夹并自己把活干完：① "
    "批量改合同或读 PDF 出表选 Claude Desktop 或 Cherry Studio；② 不会写代码想做能跑的网页小工具选 Codex "
    "Desktop 或 Claude Code；③ 想在手机飞书或 Telegram 远程派活选 OpenClaw。点上方场景卡片即可免费一键装好！",
    "一般網頁聊天框只能一段段複製貼上問答；真正的桌面 Agent 能直接讀寫您電腦裡的整個資料夾並獨立完成任務：① "
    "批次處理文件或整理 PDF 推薦 Claude Desktop 或 Cherry Studio；② 不會寫程式卻想做出能跑的網頁小工具推薦 "
    "Codex Desktop 或 Claude Code；③ 想透過 LINE 或 Telegram 遠端派工推薦 "
    "OpenClaw。點擊上方卡片即可免費一鍵裝好！",
    "Unlike a normal web chat box where you copy and paste snippets one by one, real desktop agents read "
    "whole folders and finish multi-step work on your computer: pick Claude Desktop or Cherry Studio for "
    "batch documents and PDFs, Codex Desktop or Claude Code to build working mini-tools in plain words, or "
    "OpenClaw to delegate tasks from Slack, Discord, or Telegram 24/7.",
    "一般的な Web チャットは手動コピペが前提ですが、デスクトップ AI "
    "エージェントはフォルダ全体を読み書きして作業を完結できます。① PDF や資料の整理には Claude Desktop / "
    "Cherry Studio、② 自然言語で動くツールを作るなら Codex Desktop / Claude Code、③ 外出先から Slack や "
    "Telegram で指示するなら OpenClaw がおすすめです。Tolvane からワンクリックで安全に導入できます。",
    "일반 웹 채팅은 텍스트를 일일이 복사·붙여넣기해야 하지만, 데스크톱 AI 에이전트는 폴더 전체를 직접 읽고 "
    "작업을 끝까지 처리합니다. ① 문서·PDF 일괄 정리엔 Claude Desktop 또는 Cherry Studio, ② 자연어로 실행되는 "
    "미니 앱 제작엔 Codex Desktop 또는 Claude Code, ③ Slack·Telegram 원격 위임엔 OpenClaw를 추천해요. "
    "Tolvane에서 원클릭으로 무료 설치할 수 있어요.",
    "Обычный веб-чат работает только через ручное копирование кусков текста, а настоящие агенты сами читают "
    "целые папки и доводят задачу до готового результата: выберите Claude Desktop или Cherry Studio для "
    "папок с документами и PDF, Codex Desktop или Claude Code для создания рабочих мини-программ обычными "
    "словами, либо OpenClaw для поручений через Telegram 24/7."};
constexpr i18n::Text kFirstPrompt{
    "装好后别再只问「帮我润色这段话」，直接把整个文件夹或完整目标交给它！你可以直接复制这句试试：「帮我读一下"
    "桌面上客户合同文件夹里的所有文档，列出每份合同的付款节点与风险提示汇总成表。」或者：「帮我做一个双击就能"
    "在浏览器打开的报价计算器网页。」",
    "裝好後別再只問「幫我潤飾這段話」，直接把整個資料夾或完整目標交給它！您可以試試這句：「請讀取桌面上客戶合"
    "約資料夾中的所有檔案，整理每份合約的付款節點與風險提示並產出表格。」或「幫我做一個雙擊即可在瀏覽器開啟的"
    "報價計算器網頁。」",
    "Skip tiny chat requests like 'polish this paragraph' and hand over a whole folder or finished goal! "
    "Copy and send a starter prompt like: 'Read every file inside my Desktop/Contracts folder and summarize "
    "payment milestones and key risks into a clean table,' or 'Build a clean pricing calculator web page "
    "that opens directly in my browser.'",
    "導入後は短い文章の添削だけでなく、フォルダ全体や完成ゴールをそのまま任せてみてください。例：「デスクトッ"
    "プの Contracts "
    "フォルダ内の資料をすべて読み込み、支払条件とリスク一覧を表にまとめてください」や「ブラウザでそのまま動く"
    "見積計算ツールを作成してください」。",
    "설치 후에는 짧은 문장 다듬기 대신 폴더 전체나 완성 목표를 그대로 맡겨 보세요! 예시: '바탕화면 Contracts "
    "폴더의 문서를 모두 읽고 결제 일정과 리스크를 표로 정리해 줘' 또는 '브라우저에서 바로 실행되는 견적 "
    "계산기 웹페이지를 만들어 줘'.",
    "Не тратьте агента на мелкие просьбы вроде «перепиши абзац», поручайте сразу целую папку или готовый "
    "результат! Скопируйте первый запрос: «Прочитай все файлы в папке Договоры на рабочем столе и собери "
    "таблицу сроков оплаты и рисков» или «Сделай удобный веб-калькулятор расчёта стоимости, который "
    "открывается двойным кликом в браузере»."};
// Names the tabs as the page labels them.
constexpr i18n::Text kDefault{
    "Tolvane 已帮你检查本机环境：可以在「中转检查」测试中转并修复常见问题，或在「应用」一键安装 22 款 AI "
    "软件；每次改动前都会先存好还原点。",
    "Tolvane 已為您檢查本機環境：可在「中轉檢查」測試中轉並修復常見問題，或在「應用程式」一鍵安裝 22 款 AI "
    "軟體；每次變更前都會先建立還原點。",
    "Tolvane has checked your computer. Open Relay check to test your relay and fix common problems, or "
    "install any of 22 AI apps from Apps; every change saves a restore point first.",
    "Tolvane がこのパソコンの環境を確認しました。「リレー診断」でリレーをテストしてよくある問題を修復するか、"
    "「アプリ」から 22 種類の AI アプリを導入できます。変更の前には必ず復元ポイントを作成します。",
    "Tolvane가 이 컴퓨터의 환경을 확인했어요. '릴레이 점검'에서 릴레이를 테스트하고 흔한 문제를 고치거나, "
    "'앱'에서 22개 AI 앱을 설치할 수 있어요. 변경하기 전에는 항상 복원 지점을 먼저 만듭니다.",
    "Tolvane проверил ваш компьютер. Во вкладке «Проверка ретранслятора» можно проверить ретранслятор и "
    "исправить частые проблемы, а во вкладке «Приложения» — установить любое из 22 ИИ-приложений; перед "
    "каждым изменением сохраняется точка восстановления."};
constexpr i18n::Localized<DoctorSentences> kDoctor{
    {"Tolvane 刚帮你快速扫了一遍本机环境，发现 {} 项需要处理。",
     "其中 {} 项可以在「中转检查」点击「修复」处理，Tolvane 会先存好还原点。",
     "Tolvane 刚检查了本机 {} 项指标，目前正常；还有 {} 项正在检查，稍后再问我一次即可。",
     "Tolvane 刚帮你快速检查了本机 {} "
     "项核心指标（代理端口、本地智能网关与隔离沙箱）：目前全部健康畅通！如果某个软件仍打不开，可以在「应用」"
     "重新安装，或在「还原点」回滚到之前的状态。"},
    {"Tolvane 剛完成本機環境掃描，發現 {} 項需要處理。",
     "其中 {} 項可前往「中轉檢查」點擊「修復」處理，Tolvane 會先建立還原點。",
     "Tolvane 已檢查本機 {} 項指標，目前正常；還有 {} 項正在檢查，稍後再問我一次即可。",
     "Tolvane 已完成 {} "
     "項核心健康檢測（代理連接埠、本機閘道與隔離環境）：目前全部正常！若個別軟體仍無法啟動，可在「應用程式」"
     "重新安裝，或於「還原點」還原到先前的狀態。"},
    {"Tolvane ran a quick check on your computer and found {} issue(s) to look at.",
     "{} of them can be fixed with the Fix button in Relay check; Tolvane saves a restore point first.",
     "Tolvane checked {} local health probes and they look fine; {} more check(s) are still running. Ask me "
     "again in a moment.",
     "Tolvane checked all {} local health probes (proxy ports, local smart gateway, and isolated sandbox): "
     "everything looks healthy! If a specific app still will not open, install it again from Apps, or roll "
     "back a change in Restore points."},
    {"Tolvane がローカル環境を診断したところ、確認が必要な項目が {} 件見つかりました。",
     "うち {} 件は「リレー診断」の「修復」で対処できます（先に復元ポイントを作成します）。",
     "Tolvane が {} 項目を診断し、正常でした。残り {} "
     "件はまだ確認中です。少し待ってからもう一度お尋ねください。",
     "Tolvane が {} "
     "項目のローカル診断（プロキシ、ローカルゲートウェイ、隔離環境）を完了し、すべて正常でした。個別のアプリ"
     "が起動しない場合は「アプリ」から入れ直すか、「復元ポイント」で元に戻せます。"},
    {"Tolvane가 로컬 환경을 점검한 결과 확인이 필요한 항목 {}건을 발견했어요.",
     "그중 {}건은 '릴레이 점검'의 '수정' 버튼으로 해결할 수 있어요(복원 지점을 먼저 저장합니다).",
     "Tolvane가 {}개 항목을 점검했고 정상입니다. 나머지 {}건은 아직 점검 중이에요. 잠시 후 다시 물어봐 "
     "주세요.",
     "Tolvane가 {}개 핵심 항목(프록시 포트, 로컬 게이트웨이, 격리 환경)을 모두 점검했고 정상입니다! 특정 "
     "앱이 열리지 않으면 '앱'에서 다시 설치하거나 '복원 지점'에서 언제든 되돌릴 수 있어요."},
    {"Tolvane провёл быструю проверку компьютера: требуют внимания пункты ({} шт.).",
     "Пункты ({} шт.) можно исправить кнопкой «Исправить» во вкладке «Проверка ретранслятора»: Tolvane "
     "сначала сохранит точку восстановления.",
     "Tolvane проверил локальные показатели ({} шт.): всё в порядке; ещё идут проверки ({} шт.). Спросите "
     "меня ещё раз через минуту.",
     "Tolvane проверил все {} локальных показателей (прокси-порты, локальный шлюз и изолированную папку): "
     "всё работает исправно! Если отдельная программа всё ещё не запускается, переустановите её во вкладке "
     "«Приложения» или откатите изменения во вкладке «Точки восстановления»."}};
constexpr i18n::Localized<RelayTexts> kRelay{
    {"你现在用的是中转站「{}」的 Key。Key、额度和账单请直接联系你的中转站{}。Tolvane "
     "的软件安装、调优、本机体检和还原点照常可用。",
     "（客服：{}）"},
    {"您目前使用的是中轉站「{}」的金鑰。金鑰、額度與帳單請直接聯絡您的中轉站{}。Tolvane "
     "的軟體安裝、調校、本機檢查與還原點照常可用。",
     "（客服：{}）"},
    {"You're using a key from your relay, {}. For keys, quota and billing, please contact your relay "
     "directly{}. Tolvane's app setup, tuning, checks and restore points work as usual.",
     " (support: {})"},
    {"現在は中継サービス「{}"
     "」のキーを使っています。キー・利用枠・請求については、ご利用の中継サービスに直接お問い合わせください{}"
     "。Tolvane のアプリ導入、調整、診断、復元ポイントはこれまでどおり使えます。",
     "（サポート：{}）"},
    {"지금은 중계 서비스 '{}'의 키를 사용 중이에요. 키·사용량·결제는 이용 중인 중계 서비스에 직접 문의해 "
     "주세요{}. Tolvane의 앱 설치, 최적화, 진단, 복구 스냅샷은 그대로 사용할 수 있어요.",
     " (고객센터: {})"},
    {"Сейчас вы используете ключ своего API-посредника «{}». По вопросам ключей, лимитов и оплаты "
     "обращайтесь к нему напрямую{}. Установка программ, настройка, проверка и точки отката в Tolvane "
     "работают как обычно.",
     " (поддержка: {})"}};
constexpr i18n::Localized<KbReplyTexts> kKbReply{
    {"已为你从 Tolvane 教程知识库命中权威指南：", "核心配置参数：",
     "点击下方引用教程卡可查看完整安装配置步骤。",
     "点击下方引用教程卡即可展开完整安装步骤与可复制配置命令。"},
    {"Found the official Tolvane setup guide for you: ", "Key parameters:",
     "Open the reference card below for complete step-by-step instructions.",
     "Click the tutorial card below to view full step-by-step commands and copyable endpoints."},
    {"Нашёл официальное руководство Tolvane: ", "Основные параметры:",
     "Откройте карточку ниже для полной пошаговой настройки.",
     "Откройте карточку ниже, чтобы посмотреть пошаговую инструкцию и команды."}};

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }
bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return has(text, w); });
}

bool is_gateway_note(const state::DoctorCheck& c) { return c.id == "dead-proxy" || c.id == "local-gateway"; }

std::string_view localized_detail(const state::DoctorCheck& c, std::string_view lang) {
  return i18n::pick_lang_text(lang, c.detail_zh, c.detail_en, c.detail_ru);
}

}  // namespace

std::string doctor_summary(const std::vector<state::DoctorCheck>& checks, std::string_view lang) {
  const DoctorSentences s = kDoctor.pick(lang);
  std::size_t warnings = 0, ok = 0, pending = 0, fixable = 0;
  std::vector<std::string_view> notes;
  for (const auto& c : checks) {
    if (c.status == "warn") {
      ++warnings;
      if (is_gateway_note(c)) {
        notes.push_back(localized_detail(c, lang));
      } else {
        ++fixable;
      }
    } else if (c.status == "ok") {
      ++ok;
    } else if (c.status == "pending") {
      ++pending;
    }
  }
  if (warnings > 0) {
    std::vector<std::string> parts;
    parts.push_back(fmt::format(fmt::runtime(s.found), warnings));
    if (fixable > 0) parts.push_back(fmt::format(fmt::runtime(s.fixable), fixable));
    std::string joined_notes;
    for (auto n : notes) {
      if (!joined_notes.empty()) joined_notes += ' ';
      joined_notes += n;
    }
    if (!joined_notes.empty()) parts.push_back(std::move(joined_notes));
    const std::string_view sep = i18n::Text{"", "", " ", "", " ", " "}.pick(lang);
    std::string out;
    for (const auto& p : parts) {
      if (p.empty()) continue;
      if (!out.empty()) out += sep;
      out += p;
    }
    return out;
  }
  if (pending > 0) return fmt::format(fmt::runtime(s.pending), ok, pending);
  return fmt::format(fmt::runtime(s.healthy), ok == 0 ? 1 : ok);
}

std::string relay_key_notice(const std::optional<state::RelayInfo>& relay, std::string_view lang) {
  const RelayTexts t = kRelay.pick(lang);
  std::string name;
  std::string suffix;
  if (relay) {
    if (relay->profile) {
      name = fmt::format("{} ({})", relay->profile->name, relay->host);
      if (!relay->profile->support_url.empty())
        suffix = fmt::format(fmt::runtime(t.suffix), relay->profile->support_url);
    } else {
      name = relay->host;
    }
  }
  return fmt::format(fmt::runtime(t.notice), name, suffix);
}

LocalIntentReply match_local_intent(const state::DesktopState& state, std::string_view prompt,
                                    std::string_view lang) {
  const std::string text = text::unicode_lower(text::trim(prompt));
  LocalIntentReply out;
  if (has_any(text, {"聊天框", "差在哪", "挑一个", "选哪个", "怎么选", "chat box", "chatbox", "differ from",
                     "pick one", "help me pick", "обычного чата", "отличаются", "помоги выбрать"})) {
    out.reply = kChooseAgent.pick(lang);
  } else if (has_any(text, {"第一句话", "首句", "发挥威力", "first prompt", "starter prompt",
                            "after installing", "первый запрос", "после установки"}) ||
             (has(text, "装好") && has(text, "怎么问"))) {
    out.reply = kFirstPrompt.pick(lang);
  } else if (has_any(text,
                     {"打不开", "连不上", "一键检查", "一键体检", "won't open", "wont open", "quick check",
                      "won't connect", "не открывается", "нет сети", "проверь всё", "проверь все"})) {
    out.reply = doctor_summary(state.doctor_checks, lang);
  } else if (state.partner_mode && has_any(text, {"key", "api", "密钥", "金鑰", "codex", "claude", "ключ"})) {
    out.reply = relay_key_notice(state.relay, lang);
  } else {
    out.reply = kDefault.pick(lang);
  }
  return out;
}

std::optional<std::string> kb_hit_reply(const std::vector<kb_store::KbSearchHit>& hits,
                                        std::string_view lang) {
  if (hits.empty() || hits.front().score < kKbReplyMinScore) return std::nullopt;
  const std::string_view reply_lang = i18n::pick_reply_lang(lang);
  const KbReplyTexts t = kKbReply.pick(lang);
  const std::string_view sep = reply_lang == "zh" ? "：" : ": ";
  const auto& hit = hits.front();
  std::string rows;
  for (std::size_t i = 0; i < hit.config_rows.size() && i < 3; ++i) {
    if (i > 0) rows += '\n';
    rows += fmt::format("• {}{}{}", hit.config_rows[i].label, sep, hit.config_rows[i].value);
  }
  std::string out = fmt::format("{}**{}**\n\n{}\n\n", t.opening, hit.title, hit.quick_answer);
  if (!rows.empty()) {
    out += fmt::format("{}\n{}\n\n{}", t.rows_heading, rows, t.closing_rows);
  } else {
    out += t.closing_plain;
  }
  return out;
}

nlohmann::ordered_json to_json(const cloud_client::SuggestedPcOp& op) {
  nlohmann::ordered_json v;
  v["op_id"] = op.op_id;
  v["label"] = op.label;
  v["summary"] = op.summary;
  v["params"] = op.params;
  v["risk"] = op.risk;
  return v;
}

nlohmann::ordered_json to_json(const AskTikoResponse& response) {
  nlohmann::ordered_json v;
  v["reply"] = response.reply;
  v["action"] = response.action;
  if (response.source) v["source"] = *response.source;
  v["kb_hits"] = nlohmann::ordered_json::array();
  for (const auto& h : response.kb_hits) v["kb_hits"].push_back(kb_store::to_json(h));
  v["suggested_ops"] = nlohmann::ordered_json::array();
  for (const auto& op : response.suggested_ops) v["suggested_ops"].push_back(to_json(op));
  return v;
}

}  // namespace tv4::server
