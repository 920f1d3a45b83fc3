#pragma once
// The card texts of the tool audit in the six UI languages.
#include <string_view>

#include "i18n/text.hpp"

namespace tv4::tool_optimizer::texts {

// Not detected.
inline constexpr i18n::Text kNotDetectedBadge{"未检测到", "未偵測到",      "Not detected",
                                              "未検出",   "감지되지 않음", "Не обнаружено"};
inline constexpr i18n::Text kNotDetectedHeadline{"本机未检测到 {name}",
                                                 "本機未偵測到 {name}",
                                                 "{name} not detected on this computer",
                                                 "この PC で {name} が検出されませんでした",
                                                 "이 컴퓨터에서 {name}이(가) 감지되지 않음",
                                                 "{name} не обнаружен на этом компьютере"};
inline constexpr i18n::Text kNotDetectedDetail{
    "没有找到 {name} 的程序、配置文件 {cfg} 或数据目录。装好并运行一次后，这里会显示可调整的设置。",
    "沒有找到 {name} 的程式、設定檔 {cfg} 或資料目錄。安裝並執行一次後，這裡會顯示可調整的設定。",
    "No {name} program, config file ({cfg}) or data folder was found. Once it is installed and has run once, "
    "the "
    "settings worth changing show up here.",
    "{name} "
    "のプログラム、設定ファイル（{cfg}"
    "）、データフォルダーが見つかりませんでした。インストールして一度起動すると、"
    "ここに調整できる設定が表示されます。",
    "{name} 프로그램, 설정 파일({cfg}), 데이터 폴더를 찾지 못했어요. 설치하고 한 번 실행하면 여기에 조정할 "
    "설정이 표시돼요.",
    "Не найдены ни программа {name}, ни её файл настроек ({cfg}), ни папка данных. После установки и первого "
    "запуска "
    "здесь появятся настройки, которые стоит изменить."};

// Claude Code.
inline constexpr i18n::Text kClaudeWindowReason{
    "覆盖默认 400K 提前自动压缩上限，解锁完整的 1M 上下文窗口",
    "覆寫預設 400K 提前自動壓縮上限，解鎖完整的 1M 上下文視窗",
    "Overrides the default 400K early auto-compact cap to unlock the full 1M context window",
    "既定の 400K での早期自動圧縮の上限を上書きし、1M のコンテキストウィンドウをすべて使えるようにします",
    "기본 400K 조기 자동 압축 상한을 덮어써서 1M 컨텍스트 창 전체를 쓸 수 있게 합니다",
    "Отменяет порог раннего автосжатия в 400K по умолчанию и открывает полное окно контекста 1M"};
inline constexpr i18n::Text kClaudeAcwReasonDisabled{
    "由旧版 Tolvane 写入。这个环境变量的优先级高于 /autocompact，导致你无法在会话中调整窗口；移除后仍保持 "
    "200K 上下文",
    "由舊版 Tolvane 寫入。這個環境變數的優先順序高於 "
    "/autocompact，導致你無法在工作階段中調整視窗；移除後仍維持 200K 上下文",
    "Written by an older Tolvane. This env var outranks /autocompact, so you could not change the window in "
    "a "
    "session; removing it keeps the 200K context",
    "以前の Tolvane が書き込んだものです。この環境変数は /autocompact "
    "より優先されるため、セッション中にウィンドウを変更"
    "できませんでした。削除しても 200K のコンテキストはそのままです",
    "이전 Tolvane가 쓴 값이에요. 이 환경 변수는 /autocompact보다 우선하기 때문에 세션 중에 창 크기를 바꿀 수 "
    "없었어요. "
    "제거해도 200K 컨텍스트는 그대로 유지돼요",
    "Записано старой версией Tolvane. Эта переменная окружения важнее /autocompact, поэтому окно нельзя было "
    "изменить в "
    "сеансе; после её удаления контекст останется 200K"};
inline constexpr i18n::Text kClaudeAcwReason{
    "这个环境变量的优先级高于 /autocompact，导致你无法在会话中调整窗口；改由 autoCompactWindow 设置接替",
    "這個環境變數的優先順序高於 /autocompact，導致你無法在工作階段中調整視窗；改由 autoCompactWindow "
    "設定接替",
    "This env var outranks /autocompact, so you could not change the window in a session; the "
    "autoCompactWindow "
    "setting replaces it",
    "この環境変数は /autocompact "
    "より優先されるため、セッション中にウィンドウを変更できませんでした。代わりに "
    "autoCompactWindow 設定を使います",
    "이 환경 변수는 /autocompact보다 우선하기 때문에 세션 중에 창 크기를 바꿀 수 없었어요. 대신 "
    "autoCompactWindow "
    "설정이 그 역할을 해요",
    "Эта переменная окружения важнее /autocompact, поэтому окно нельзя было изменить в сеансе; её заменяет "
    "параметр "
    "autoCompactWindow"};
inline constexpr i18n::Text kClaudeEffortReason{
    "这个环境变量的优先级高于 /effort，会把所有模型和子代理固定为 high；移除后可以重新用 /effort 选择",
    "這個環境變數的優先順序高於 /effort，會把所有模型和子代理固定為 high；移除後可以重新用 /effort 選擇",
    "This env var outranks /effort and pins every model and subagent to high; removing it lets you choose "
    "with "
    "/effort again",
    "この環境変数は /effort より優先され、すべてのモデルとサブエージェントを high "
    "に固定します。削除すると再び /effort "
    "で選べます",
    "이 환경 변수는 /effort보다 우선해서 모든 모델과 서브에이전트를 high로 고정해요. 제거하면 다시 /effort로 "
    "고를 수 있어요",
    "Эта переменная окружения важнее /effort и закрепляет high для всех моделей и субагентов; после удаления "
    "уровень "
    "снова выбирается через /effort"};
inline constexpr i18n::Text kClaudeDisabledDetail{
    "~/.claude/settings.json 的 env 中设置了 CLAUDE_CODE_DISABLE_1M_CONTEXT，所以 Claude Code 保持 200K "
    "上下文。Tolvane "
    "不会动这个设置，也不改其他内容；如需 1M，请自行删除它。",
    "~/.claude/settings.json 的 env 中設定了 CLAUDE_CODE_DISABLE_1M_CONTEXT，所以 Claude Code 維持 200K "
    "上下文。Tolvane "
    "不會動這個設定，也不改其他內容；如需 1M，請自行刪除它。",
    "CLAUDE_CODE_DISABLE_1M_CONTEXT is set in the env block of ~/.claude/settings.json, so Claude Code stays "
    "at a 200K "
    "context. Tolvane leaves this setting alone and changes nothing else; remove it if you want 1M.",
    "~/.claude/settings.json の env ブロックで CLAUDE_CODE_DISABLE_1M_CONTEXT が設定されているため、Claude "
    "Code は 200K "
    "のコンテキストのままです。Tolvane はこの設定に手を付けず、ほかも何も変更しません。1M "
    "を使いたい場合はこの設定を削除"
    "してください。",
    "~/.claude/settings.json의 env 블록에 CLAUDE_CODE_DISABLE_1M_CONTEXT가 설정되어 있어서 Claude Code는 "
    "200K 컨텍스트로 "
    "동작해요. Tolvane는 이 설정을 그대로 두고 다른 것도 바꾸지 않아요. 1M을 쓰려면 이 설정을 지워 주세요.",
    "В блоке env файла ~/.claude/settings.json задан CLAUDE_CODE_DISABLE_1M_CONTEXT, поэтому Claude Code "
    "работает с "
    "контекстом 200K. Tolvane не трогает этот параметр и больше ничего не меняет; удалите его, если нужен "
    "1M."};
inline constexpr i18n::Text kClaudeDisabledItemDetail{
    "~/.claude/settings.json 的 env 中设置了 CLAUDE_CODE_DISABLE_1M_CONTEXT，所以 Claude Code 保持 200K "
    "上下文。Tolvane "
    "不会动这个设置，也不会调大窗口；只移除旧版 Tolvane 写入的 CLAUDE_CODE_AUTO_COMPACT_WINDOW "
    "覆盖项（见下方）。如需 "
    "1M，请自行删除该设置。",
    "~/.claude/settings.json 的 env 中設定了 CLAUDE_CODE_DISABLE_1M_CONTEXT，所以 Claude Code 維持 200K "
    "上下文。Tolvane "
    "不會動這個設定，也不會調大視窗；只移除舊版 Tolvane 寫入的 CLAUDE_CODE_AUTO_COMPACT_WINDOW "
    "覆寫項（見下方）。如需 "
    "1M，請自行刪除該設定。",
    "CLAUDE_CODE_DISABLE_1M_CONTEXT is set in the env block of ~/.claude/settings.json, so Claude Code stays "
    "at a 200K "
    "context. Tolvane leaves this setting alone and does not raise the window; it only removes the "
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW override an older Tolvane wrote (below). Remove the setting if you want "
    "1M.",
    "~/.claude/settings.json の env ブロックで CLAUDE_CODE_DISABLE_1M_CONTEXT が設定されているため、Claude "
    "Code は 200K "
    "のコンテキストのままです。Tolvane はこの設定に手を付けず、ウィンドウも広げません。以前の Tolvane "
    "が書き込んだ "
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW の上書き設定（下記）だけを削除します。1M "
    "を使いたい場合はこの設定を削除してください。",
    "~/.claude/settings.json의 env 블록에 CLAUDE_CODE_DISABLE_1M_CONTEXT가 설정되어 있어서 Claude Code는 "
    "200K 컨텍스트로 "
    "동작해요. Tolvane는 이 설정을 그대로 두고 창 크기도 늘리지 않아요. 이전 Tolvane가 쓴 "
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW 덮어쓰기(아래)만 제거해요. 1M을 쓰려면 이 설정을 지워 주세요.",
    "В блоке env файла ~/.claude/settings.json задан CLAUDE_CODE_DISABLE_1M_CONTEXT, поэтому Claude Code "
    "работает с "
    "контекстом 200K. Tolvane не трогает этот параметр и не увеличивает окно; удаляется только "
    "переопределение "
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW, записанное старой версией Tolvane (ниже). Удалите параметр, если нужен "
    "1M."};
inline constexpr i18n::Text kClaudeDetail{
    "近期的 Claude Code 更新默认在 400K token 时自动压缩。设置 autoCompactWindow=1000000 可无损解锁完整的 1M "
    "窗口，之后仍可随时用 /autocompact 调整。",
    "近期的 Claude Code 更新預設在 400K token 時自動壓縮。設定 autoCompactWindow=1000000 可無損解鎖完整的 1M "
    "視窗，之後仍可隨時用 /autocompact 調整。",
    "Recent Claude Code updates default to auto-compacting at 400K tokens. Setting autoCompactWindow=1000000 "
    "losslessly unlocks the full 1M window, and /autocompact can still change it at any time.",
    "最近の Claude Code は、既定で 400K トークンに達すると自動圧縮します。autoCompactWindow=1000000 "
    "を設定すると 1M "
    "のウィンドウをすべて使えるようになり、/autocompact でいつでも変更できます。",
    "최근 Claude Code 업데이트는 기본적으로 400K 토큰에서 자동 압축해요. autoCompactWindow=1000000을 "
    "설정하면 1M 창 "
    "전체를 그대로 쓸 수 있고, /autocompact로 언제든 바꿀 수 있어요.",
    "Последние версии Claude Code по умолчанию запускают автосжатие на 400K токенов. Параметр "
    "autoCompactWindow=1000000 без потерь открывает всё окно 1M, а /autocompact по-прежнему может изменить "
    "его в любой "
    "момент."};
inline constexpr i18n::Text kClaudeDisabledHeadline{
    "settings.json 中已关闭 1M（CLAUDE_CODE_DISABLE_1M_CONTEXT）",
    "settings.json 中已關閉 1M（CLAUDE_CODE_DISABLE_1M_CONTEXT）",
    "1M is off in settings.json (CLAUDE_CODE_DISABLE_1M_CONTEXT)",
    "settings.json で 1M がオフ（CLAUDE_CODE_DISABLE_1M_CONTEXT）",
    "settings.json에서 1M이 꺼져 있음 (CLAUDE_CODE_DISABLE_1M_CONTEXT)",
    "1M выключен в settings.json (CLAUDE_CODE_DISABLE_1M_CONTEXT)"};
inline constexpr i18n::Text kClaudeHeadline{"解锁 1M 满血上下文（突破默认 400K 压缩上限）",
                                            "解鎖 1M 滿血上下文（突破預設 400K 壓縮上限）",
                                            "Unlock Full 1M Context (bypass 400K auto-compact cap)",
                                            "1M フルコンテキスト解放（400K 上限解除）",
                                            "1M 풀 컨텍스트 잠금 해제 (400K 제한 해제)",
                                            "Полный контекст 1M (снятие порога 400K)"};
inline constexpr i18n::Text kThrottled400{"受限 · 默认 400K 上限", "受限 · 預設 400K 上限",
                                          "Throttled · 400K Cap",  "制限中 · 400K 上限",
                                          "제한됨 · 400K 상한",    "Ограничено · 400K"};
inline constexpr i18n::Text kEnvOverride{"待修复 · 环境变量锁定",       "待修復 · 環境變數鎖定",
                                         "Needs Repair · Env Override", "要修復 · 環境変数で固定",
                                         "수정 필요 · 환경 변수 고정",  "Нужно исправить · env"};
inline constexpr i18n::Text kFullPower{"✓ 已解锁 1M 满血版", "✓ 已解鎖 1M 滿血版", "✓ 1M Full-Power Active",
                                       "✓ 1M フル解放済み",  "✓ 1M 풀파워 적용됨", "✓ 1M активирован"};
inline constexpr i18n::Text kOldOverride{
    "200K · 待移除旧版覆盖项",        "200K · 待移除舊版覆寫項",
    "200K · Old Override To Remove",  "200K · 旧版の上書き設定を削除",
    "200K · 이전 덮어쓰기 제거 필요", "200K · убрать старое переопределение"};
inline constexpr i18n::Text k200kSet{"✓ 200K · settings.json 已设定",   "✓ 200K · settings.json 已設定",
                                     "✓ 200K · set in settings.json",   "✓ 200K · settings.json で設定",
                                     "✓ 200K · settings.json에서 설정", "✓ 200K · задано в settings.json"};

// Codex CLI.
inline constexpr i18n::Text kCodexWindowReason{
    "在 config.toml 顶层设置窗口（避开 profile 覆盖问题），获得完整 1M 上下文",
    "在 config.toml 頂層設定視窗（避開 profile 覆寫問題），取得完整 1M 上下文",
    "Sets top-level root config.toml window (avoiding profile-override bug) for full 1M context",
    "config.toml のルート階層でウィンドウを設定し（プロファイル上書きの不具合を回避）、1M "
    "のコンテキストをすべて使えるようにします",
    "config.toml 최상위에 창 크기를 설정해서(프로필 덮어쓰기 버그 회피) 1M 컨텍스트 전체를 쓸 수 있게 해요",
    "Задаёт окно на верхнем уровне config.toml (в обход ошибки с переопределением в профилях) для полного "
    "контекста 1M"};
inline constexpr i18n::Text kCodexCompactReason{
    "把自动压缩阈值设为 900K，长时间重构也不会被过早截断",
    "把自動壓縮門檻設為 900K，長時間重構也不會被過早截斷",
    "Aligns auto-compaction threshold at 900K so long refactors stay sharp without early truncation",
    "自動圧縮のしきい値を 900K に揃え、長いリファクタリングでも早い段階で切り詰められないようにします",
    "자동 압축 기준을 900K로 맞춰서 긴 리팩터링도 일찍 잘리지 않고 정확하게 이어가요",
    "Ставит порог автосжатия на 900K, чтобы долгий рефакторинг не обрезался раньше времени"};
inline constexpr i18n::Text kCodexEffortReason{
    "启用 high 推理深度，多文件代码一次写对的准确率更高",
    "啟用 high 推理深度，多檔案程式碼一次寫對的準確率更高",
    "Enables high reasoning depth for stronger first-pass multi-file code accuracy",
    "推論の深さを high にして、複数ファイルにまたがるコードを一度で正確に書ける確率を高めます",
    "추론 깊이를 high로 올려서 여러 파일에 걸친 코드도 한 번에 정확하게 작성할 가능성을 높여요",
    "Включает глубокое рассуждение (high), чтобы правки в нескольких файлах чаще получались верными с "
    "первого раза"};
inline constexpr i18n::Text kCodexDetail{
    "Codex CLI 要求 model_context_window 写在顶层、位于任何 [section] 之前。Tolvane "
    "会干净地插入它，并保留所有注释和 profile。",
    "Codex CLI 要求 model_context_window 寫在頂層、位於任何 [section] 之前。Tolvane "
    "會乾淨地插入它，並保留所有註解和 profile。",
    "Codex CLI requires model_context_window at root level before any [section]. Tolvane inserts it cleanly "
    "while "
    "preserving all comments and profiles.",
    "Codex CLI では、model_context_window をどの [section] よりも前のルート階層に書く必要があります。Tolvane "
    "はコメントやプロファイルをすべて残したまま、きれいに挿入します。",
    "Codex CLI는 model_context_window가 어떤 [section]보다도 앞, 최상위에 있어야 해요. Tolvane는 주석과 "
    "프로필을 모두 그대로 "
    "두고 깔끔하게 넣어요.",
    "Codex CLI читает model_context_window только на верхнем уровне, до любой [section]. Tolvane аккуратно "
    "вставляет "
    "его, сохраняя все комментарии и профили."};
inline constexpr i18n::Text kCodexNoFileDetail{
    "未找到 ~/.codex/config.toml。Tolvane 会创建 ~/.codex/config.toml，只写入上面这三项设置，放在 Codex "
    "读取的顶层。",
    "未找到 ~/.codex/config.toml。Tolvane 會建立 ~/.codex/config.toml，只寫入上面這三項設定，放在 Codex "
    "讀取的頂層。",
    "~/.codex/config.toml was not found. Tolvane creates ~/.codex/config.toml with just the three settings "
    "above, at "
    "the top level where Codex reads them.",
    "~/.codex/config.toml が見つかりませんでした。Tolvane は ~/.codex/config.toml を作成し、上の 3 "
    "つの設定だけを Codex "
    "が読むルート階層に書き込みます。",
    "~/.codex/config.toml을 찾지 못했어요. Tolvane가 ~/.codex/config.toml을 만들고, 위의 세 가지 설정만 "
    "Codex가 읽는 "
    "최상위에 넣어요.",
    "Файл ~/.codex/config.toml не найден. Tolvane создаст ~/.codex/config.toml только с тремя параметрами "
    "выше, на "
    "верхнем уровне, где их читает Codex."};
inline constexpr i18n::Text kCodexHeadline{"顶层解锁 1M 上下文 + 900K 压缩阈值 + High 推理",
                                           "頂層解鎖 1M 上下文 + 900K 壓縮門檻 + High 推理",
                                           "Root-Level 1M Context + 900K Compact Limit + High Reasoning",
                                           "ルート階層 1M 枠 ＋ 900K 圧縮設定 ＋ High 推論",
                                           "최상위 1M 컨텍스트 + 900K 압축 한도 + High 추론",
                                           "Корневой контекст 1M + порог 900K + High-рассуждение"};
inline constexpr i18n::Text kCodexBadge{"待解锁 · 顶层未配 1M",      "待解鎖 · 頂層未設 1M",
                                        "Unoptimized · Default Cap", "未最適化 · 既定値",
                                        "미최적화 · 기본 제한",      "Не оптимизировано"};

// Gemini CLI.
inline constexpr i18n::Text kGeminiThresholdReason{
    "默认值 0.5 在用到一半时就压缩；提高到 0.85 可多用 350K 以上的上下文 token",
    "預設值 0.5 在用到一半時就壓縮；提高到 0.85 可多用 350K 以上的上下文 token",
    "Default 0.5 compresses at half capacity; raising to 0.85 reclaims 350K+ usable context tokens",
    "既定値 0.5 では容量の半分で圧縮されます。0.85 に上げると、使えるコンテキストが 350K "
    "トークン以上増えます",
    "기본값 0.5는 용량의 절반에서 압축해요. 0.85로 올리면 쓸 수 있는 컨텍스트가 350K 토큰 넘게 늘어나요",
    "Значение 0.5 по умолчанию сжимает историю на половине объёма; 0.85 возвращает более 350K токенов "
    "контекста"};
inline constexpr i18n::Text kGeminiThinkingReason{
    "完整显示内联推理过程，复杂的工具决策可以实时跟进",
    "完整顯示內嵌推理過程，複雜的工具決策可以即時跟進",
    "Reveals full inline reasoning traces so you can follow complex tool decisions live",
    "インラインの推論過程をすべて表示し、複雑なツールの判断をリアルタイムで追えるようにします",
    "인라인 추론 과정을 모두 보여 줘서 복잡한 도구 결정을 실시간으로 따라갈 수 있어요",
    "Показывает ход рассуждений целиком, чтобы сложные решения об инструментах можно было видеть сразу"};
inline constexpr i18n::Text kGeminiDetail{
    "Gemini CLI 默认在 50% 时压缩历史，并隐藏思考过程。提高到 0.85 可解锁 850K 活跃 "
    "token，同时显示推理过程。",
    "Gemini CLI 預設在 50% 時壓縮歷史，並隱藏思考過程。提高到 0.85 可解鎖 850K 活躍 "
    "token，同時顯示推理過程。",
    "Gemini CLI defaults to compressing history at 50% with hidden thinking. Raising to 0.85 unlocks 850K "
    "active "
    "tokens plus visible reasoning.",
    "Gemini CLI は既定で、履歴を 50% の時点で圧縮し、思考過程を表示しません。0.85 に上げると 850K "
    "のアクティブトークンが使え、推論も表示されます。",
    "Gemini CLI는 기본적으로 50%에서 기록을 압축하고 추론 과정을 숨겨요. 0.85로 올리면 850K 활성 토큰을 쓸 "
    "수 있고 추론 "
    "과정도 보여요.",
    "По умолчанию Gemini CLI сжимает историю на 50% и скрывает ход мышления. Значение 0.85 даёт 850K "
    "активных токенов "
    "и видимые рассуждения."};
inline constexpr i18n::Text kGeminiHeadline{"压缩阈值 50% → 85%（夺回 350K 上下文）+ 显化思考",
                                            "壓縮門檻 50% → 85%（奪回 350K 上下文）+ 顯化思考",
                                            "Raise Compression 50% → 85% (+350K Context) + Full Thinking UI",
                                            "圧縮しきい値 50% → 85%（+350K 拡張）＋ 思考表示",
                                            "압축 임계치 50% → 85% (+350K 확보) + 실시간 추론 표시",
                                            "Порог сжатия 50% → 85% (+350K контекста) + показ мышления"};
inline constexpr i18n::Text kGeminiBadge{"受限 · 50% 提前压缩", "受限 · 50% 提前壓縮", "Throttled · 50% Cut",
                                         "制限中 · 50% 圧縮",   "제한됨 · 50% 압축",   "Ограничено · 50%"};
inline constexpr i18n::Text kGeminiOk{"✓ 已解锁 85% 满血版",       "✓ 已解鎖 85% 滿血版",
                                      "✓ 85% Full Context Active", "✓ 85% 拡張済み",
                                      "✓ 85% 최적화 완료",         "✓ 85% активирован"};

// OpenCode.
inline constexpr i18n::Text kOpencodeReason{
    "移除早期 Tolvane 写入的压缩参数：OpenCode 会忽略其中大部分，而 keep.tokens 对 128K 模型预留得过多",
    "移除早期 Tolvane 寫入的壓縮參數：OpenCode 會忽略其中大部分，而 keep.tokens 對 128K 模型預留得過多",
    "Removes compaction keys an earlier Tolvane wrote: OpenCode ignores most of them, and keep.tokens "
    "reserved too "
    "much for 128K models",
    "以前の Tolvane が書き込んだ圧縮キーを削除します。OpenCode はその大半を無視し、keep.tokens は 128K "
    "モデルには確保量が多すぎました",
    "이전 Tolvane가 쓴 압축 키를 제거해요. OpenCode는 대부분을 무시하고, keep.tokens는 128K 모델에 너무 많이 "
    "예약했어요",
    "Удаляет ключи сжатия, записанные прежней версией Tolvane: OpenCode игнорирует большинство из них, а "
    "keep.tokens "
    "резервировал слишком много для моделей на 128K"};
inline constexpr i18n::Text kOpencodeDetail{
    "OpenCode 默认会自动压缩，Tolvane 从不修改 compaction.auto：如果你关掉了它，它会保持关闭。这里只移除早期 "
    "Tolvane 写入 "
    "~/.config/opencode/opencode.json 的多余压缩参数，其他内容保持不变。",
    "OpenCode 預設會自動壓縮，Tolvane 從不修改 compaction.auto：如果你關掉了它，它會保持關閉。這裡只移除早期 "
    "Tolvane 寫入 "
    "~/.config/opencode/opencode.json 的多餘壓縮參數，其他內容保持不變。",
    "OpenCode compacts automatically by default, and Tolvane never changes compaction.auto: if you turned it "
    "off, it "
    "stays off. This only removes extra compaction keys an earlier Tolvane wrote to "
    "~/.config/opencode/opencode.json; "
    "everything else stays as is.",
    "OpenCode は既定で自動圧縮を行い、Tolvane が compaction.auto "
    "を変更することはありません。オフにしていればオフのまま"
    "です。ここでは以前の Tolvane が ~/.config/opencode/opencode.json "
    "に書き込んだ余分な圧縮キーだけを削除し、ほかはそのまま"
    "にします。",
    "OpenCode는 기본적으로 자동 압축을 하고, Tolvane는 compaction.auto를 절대 바꾸지 않아요. 꺼 두었다면 "
    "계속 꺼져 있어요. "
    "이전 Tolvane가 ~/.config/opencode/opencode.json에 쓴 불필요한 압축 키만 제거하고 나머지는 그대로 둬요.",
    "OpenCode по умолчанию сжимает контекст сам, а Tolvane никогда не меняет compaction.auto: если вы его "
    "выключили, "
    "он останется выключенным. Удаляются только лишние ключи сжатия, которые прежняя версия Tolvane записала "
    "в "
    "~/.config/opencode/opencode.json; всё остальное остаётся как есть."};
inline constexpr i18n::Text kOpencodeNoFileDetail{
    "未找到 ~/.config/opencode/opencode.json(c)，OpenCode "
    "使用默认设置运行：自动压缩默认开启。没有需要修复的内容，Tolvane "
    "也不会创建这个文件。",
    "未找到 ~/.config/opencode/opencode.json(c)，OpenCode "
    "使用預設設定執行：自動壓縮預設開啟。沒有需要修復的內容，Tolvane "
    "也不會建立這個檔案。",
    "~/.config/opencode/opencode.json(c) was not found, so OpenCode runs on its defaults: auto-compaction is "
    "on by "
    "default. There is nothing to repair, and Tolvane does not create the file.",
    "~/.config/opencode/opencode.json(c) が見つからないため、OpenCode "
    "は既定の設定で動作しています。自動圧縮は既定でオンです。"
    "修復するものはなく、Tolvane がこのファイルを作成することもありません。",
    "~/.config/opencode/opencode.json(c)을 찾지 못해서 OpenCode는 기본 설정으로 실행 중이에요. 자동 압축은 "
    "기본으로 켜져 "
    "있어요. 고칠 것이 없고, Tolvane는 이 파일을 만들지 않아요.",
    "Файл ~/.config/opencode/opencode.json(c) не найден, поэтому OpenCode работает с настройками по "
    "умолчанию: "
    "автосжатие включено. Исправлять нечего, и Tolvane не создаёт этот файл."};
inline constexpr i18n::Text kOpencodeHeadline{"清理早期 Tolvane 写入的压缩参数",
                                              "清理早期 Tolvane 寫入的壓縮參數",
                                              "Clean Up Compaction Keys From an Earlier Tolvane",
                                              "以前の Tolvane が書き込んだ圧縮キーを整理",
                                              "이전 Tolvane가 쓴 압축 키 정리",
                                              "Очистка ключей сжатия от прежней версии Tolvane"};
inline constexpr i18n::Text kOpencodeBadge{"待修复 · 压缩配置",          "待修復 · 壓縮設定",
                                           "Needs Cleanup · Compaction", "要修復 · 圧縮設定",
                                           "정리 필요 · 압축 설정",      "Нужна очистка · сжатие"};
inline constexpr i18n::Text kOpencodeAutoOn{"✓ 自动压缩已开启", "✓ 自動壓縮已開啟", "✓ Auto-Compaction On",
                                            "✓ 自動圧縮オン",   "✓ 자동 압축 켜짐", "✓ Автосжатие включено"};
inline constexpr i18n::Text kOpencodeAutoOff{
    "✓ 自动压缩已关闭 · 你的设置",   "✓ 自動壓縮已關閉 · 你的設定",    "✓ Auto-Compaction Off · Your Setting",
    "✓ 自動圧縮オフ · ユーザー設定", "✓ 자동 압축 꺼짐 · 사용자 설정", "✓ Автосжатие выключено · ваш выбор"};
inline constexpr i18n::Text kOpencodeNoFileHeadline{
    "使用默认设置（未找到配置文件）",         "使用預設設定（未找到設定檔）",
    "Running on Defaults (No Config File)",   "既定の設定で動作中（設定ファイルなし）",
    "기본 설정으로 실행 중 (설정 파일 없음)", "Работает с настройками по умолчанию (нет файла настроек)"};
inline constexpr i18n::Text kOpencodeNoFileBadge{
    "✓ 默认已开启（未找到配置文件）",   "✓ 預設已開啟（未找到設定檔）",
    "✓ On by Default (No Config File)", "✓ 既定でオン（設定ファイルなし）",
    "✓ 기본으로 켜짐 (설정 파일 없음)", "✓ Включено по умолчанию (нет файла настроек)"};

// OpenClaw.
inline constexpr i18n::Text kOpenclawReason{
    "OpenClaw 已废弃这个设置：有些版本在它存在时拒绝启动 Gateway，新版本则会在启动时删除它",
    "OpenClaw 已廢棄這個設定：有些版本在它存在時拒絕啟動 Gateway，新版本則會在啟動時刪除它",
    "OpenClaw retired this setting: some versions refuse to start the gateway while it is present, and newer "
    "ones "
    "delete it on start",
    "OpenClaw はこの設定を廃止しました。この設定があると Gateway "
    "を起動しないバージョンがあり、新しいバージョンは起動時に"
    "削除します",
    "OpenClaw에서 폐기된 설정이에요. 이 설정이 있으면 Gateway를 시작하지 않는 버전이 있고, 최신 버전은 "
    "시작할 때 지워요",
    "OpenClaw больше не поддерживает этот параметр: некоторые версии не запускают gateway, пока он есть, а "
    "новые "
    "удаляют его при запуске"};
inline constexpr i18n::Text kOpenclawDetail{
    "早期 Tolvane 在 ~/.openclaw/openclaw.json 中写入了 agents.defaults.contextTokens。OpenClaw "
    "已废弃这个键，有些版本在它"
    "存在时拒绝启动 Gateway。修复只移除这一个键，文件其余部分保持原样。",
    "早期 Tolvane 在 ~/.openclaw/openclaw.json 中寫入了 agents.defaults.contextTokens。OpenClaw "
    "已廢棄這個鍵，有些版本在它"
    "存在時拒絕啟動 Gateway。修復只移除這一個鍵，檔案其餘部分保持原樣。",
    "An earlier Tolvane wrote agents.defaults.contextTokens to ~/.openclaw/openclaw.json. OpenClaw has "
    "retired this "
    "key, and some versions refuse to start the gateway while it is there. The repair removes only that key "
    "and "
    "leaves the rest of the file untouched.",
    "以前の Tolvane が ~/.openclaw/openclaw.json に agents.defaults.contextTokens を書き込みました。OpenClaw "
    "ではこのキーは"
    "廃止されており、これがあると Gateway "
    "を起動しないバージョンもあります。修復ではこのキーだけを削除し、ファイルのほかの"
    "部分には触れません。",
    "이전 Tolvane가 ~/.openclaw/openclaw.json에 agents.defaults.contextTokens를 썼어요. OpenClaw에서 폐기된 "
    "키라서, 이 키가 "
    "있으면 Gateway를 시작하지 않는 버전도 있어요. 수정할 때는 이 키만 지우고 파일의 나머지는 건드리지 "
    "않아요.",
    "Прежняя версия Tolvane записала agents.defaults.contextTokens в ~/.openclaw/openclaw.json. OpenClaw "
    "больше не "
    "поддерживает этот ключ, и некоторые версии не запускают gateway, пока он есть. Исправление удаляет "
    "только этот "
    "ключ, остальной файл не меняется."};
inline constexpr i18n::Text kOpenclawNoFileDetail{
    "未找到 ~/.openclaw/openclaw.json，OpenClaw 使用默认设置运行。早期 Tolvane "
    "可能留下的废弃设置只会出现在这个文件里，所以"
    "没有需要修复的内容。",
    "未找到 ~/.openclaw/openclaw.json，OpenClaw 使用預設設定執行。早期 Tolvane "
    "可能留下的廢棄設定只會出現在這個檔案裡，所以"
    "沒有需要修復的內容。",
    "~/.openclaw/openclaw.json was not found, so OpenClaw runs on its defaults. The retired setting an "
    "earlier Tolvane "
    "could have left exists only in that file, so there is nothing to repair.",
    "~/.openclaw/openclaw.json が見つからないため、OpenClaw は既定の設定で動作しています。以前の Tolvane "
    "が残した可能性のある廃止済み設定はこのファイルにしかないので、修復するものはありません。",
    "~/.openclaw/openclaw.json을 찾지 못해서 OpenClaw는 기본 설정으로 실행 중이에요. 이전 Tolvane가 남겼을 "
    "수 있는 폐기된 "
    "설정은 이 파일에만 있으니 고칠 것이 없어요.",
    "Файл ~/.openclaw/openclaw.json не найден, поэтому OpenClaw работает с настройками по умолчанию. "
    "Устаревший "
    "параметр от прежней версии Tolvane мог быть только в этом файле, так что исправлять нечего."};
inline constexpr i18n::Text kOpenclawHeadline{
    "移除已废弃设置（可能导致 Gateway 无法启动）",
    "移除已廢棄設定（可能導致 Gateway 無法啟動）",
    "Remove a Retired Setting That Can Stop the Gateway From Starting",
    "Gateway の起動を妨げる廃止済み設定を削除",
    "Gateway 시작을 막을 수 있는 폐기된 설정 제거",
    "Удаление устаревшего параметра, который может мешать запуску gateway"};
inline constexpr i18n::Text kOpenclawBadge{"待修复 · 已废弃设置",        "待修復 · 已廢棄設定",
                                           "Needs Repair · Retired Key", "要修復 · 廃止キー",
                                           "수정 필요 · 폐기된 키",      "Нужно исправить · устаревший ключ"};
inline constexpr i18n::Text kOpenclawOk{"✓ 配置正常", "✓ 設定正常",  "✓ Config OK",
                                        "✓ 設定正常", "✓ 설정 정상", "✓ Конфигурация в порядке"};
inline constexpr i18n::Text kOpenclawNoFileHeadline{
    "无需修复（未找到配置文件）",         "無需修復（未找到設定檔）",
    "Nothing to Repair (No Config File)", "修復不要（設定ファイルなし）",
    "수정할 것 없음 (설정 파일 없음)",    "Исправлять нечего (нет файла настроек)"};
inline constexpr i18n::Text kOpenclawNoFileBadge{
    "✓ 无需修复（未找到配置文件）",         "✓ 無需修復（未找到設定檔）",
    "✓ Nothing to Repair (No Config File)", "✓ 修復不要（設定ファイルなし）",
    "✓ 수정할 것 없음 (설정 파일 없음)",    "✓ Исправлять нечего (нет файла настроек)"};

// Aider.
inline constexpr i18n::Text kAiderCacheReason{
    "开启 Prompt 缓存，降低重复上下文的费用并加快响应",
    "開啟 Prompt 快取，降低重複上下文的費用並加快回應",
    "Enables prompt caching to cut the cost of repeated context and speed up responses",
    "プロンプトキャッシュを有効にして、繰り返し送るコンテキストのコストを抑え、応答を速くします",
    "프롬프트 캐시를 켜서 반복되는 컨텍스트 비용을 줄이고 응답을 빠르게 해요",
    "Включает кэширование промптов: повторяющийся контекст обходится дешевле, а ответы приходят быстрее"};
inline constexpr i18n::Text kAiderPingsReason{
    "每次 ping 都是一次计费请求，每条消息后最多 6 次；这是早期 Tolvane 设置的，因此移除",
    "每次 ping 都是一次計費請求，每則訊息後最多 6 次；這是早期 Tolvane 設定的，因此移除",
    "Each ping is a billed request, up to 6 after every message; an earlier Tolvane set this, so it is "
    "removed",
    "ping は 1 回ごとに課金されるリクエストで、メッセージのたびに最大 6 回送られます。以前の Tolvane "
    "が設定したものなので"
    "削除します",
    "핑 하나하나가 과금되는 요청이고, 메시지마다 최대 6번 보내져요. 이전 Tolvane가 설정한 값이라 제거해요",
    "Каждый пинг — платный запрос, до 6 после каждого сообщения; это значение поставила прежняя версия "
    "Tolvane, поэтому "
    "оно удаляется"};
inline constexpr i18n::Text kAiderDetail{
    "Aider 默认关闭 Prompt 缓存。这里只在 ~/.aider.conf.yml 中设置 cache-prompts: "
    "true，降低长会话中重复上下文的费用；其他"
    "设置保持不变。",
    "Aider 預設關閉 Prompt 快取。這裡只在 ~/.aider.conf.yml 中設定 cache-prompts: "
    "true，降低長時間工作階段中重複上下文的費用；"
    "其他設定保持不變。",
    "Aider ships with prompt caching off. This only sets cache-prompts: true in ~/.aider.conf.yml, which "
    "lowers the "
    "cost of repeated context in long sessions; every other setting stays as is.",
    "Aider はプロンプトキャッシュがオフの状態で提供されています。ここでは ~/.aider.conf.yml に "
    "cache-prompts: true "
    "を設定するだけで、長いセッションで繰り返すコンテキストのコストを抑えます。ほかの設定はそのままです。",
    "Aider는 프롬프트 캐시가 꺼진 상태로 제공돼요. ~/.aider.conf.yml에 cache-prompts: true만 설정해서 긴 "
    "세션에서 반복되는 "
    "컨텍스트 비용을 줄이고, 다른 설정은 그대로 둬요.",
    "В Aider кэширование промптов по умолчанию выключено. Здесь в ~/.aider.conf.yml задаётся только "
    "cache-prompts: true, "
    "что удешевляет повторяющийся контекст в долгих сеансах; остальные настройки не меняются."};
inline constexpr i18n::Text kAiderHeadline{"开启 Prompt 缓存",      "開啟 Prompt 快取",
                                           "Enable Prompt Caching", "プロンプトキャッシュを有効化",
                                           "프롬프트 캐시 활성화",  "Включение кэширования промптов"};
inline constexpr i18n::Text kAiderCacheOff{"待优化 · 未开缓存", "待優化 · 未開快取", "Cache Disabled",
                                           "キャッシュ無効",    "캐시 비활성",       "Кэш выключен"};
inline constexpr i18n::Text kAiderPingsBadge{
    "待修复 · 计费 ping", "待修復 · 計費 ping",  "Needs Repair · Billed Pings",
    "要修復 · 課金 ping", "수정 필요 · 과금 핑", "Нужно исправить · платные пинги"};
inline constexpr i18n::Text kAiderOk{"✓ 已开启 Prompt 缓存", "✓ 已開啟 Prompt 快取", "✓ Prompt Cache On",
                                     "✓ キャッシュ有効",     "✓ 캐시 켜짐",          "✓ Кэш включён"};

}  // namespace tv4::tool_optimizer::texts
