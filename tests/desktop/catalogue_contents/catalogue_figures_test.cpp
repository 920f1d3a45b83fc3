// The shipped catalogue against the figures it is built around: which entries
// exist and how each is described, what the actions install and bind, which
// runtimes and placeholders they use, and the templates they copy. Read from
// the envelope compiled into the program, so a build that signed another tree
// fails here.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "blueprints/catalogue.hpp"
#include "blueprints/manifest.hpp"
#include "seal/codec.hpp"
#include "signed_catalogue.hpp"

namespace {

using nlohmann::json;
using namespace tv4;

// The signed payload exactly as the loader verifies it, with the members the
// loader does not read (category, target_apps, description) still in place.
const json& payload() {
  static const json p = [] {
    const embed::File* f = embedded::signed_catalogue().find("signed_manifest.json");
    EXPECT_NE(f, nullptr);
    const json envelope = json::parse(f->data);
    auto bytes = seal::base64url_decode(envelope.at("payload_b64").get<std::string>());
    EXPECT_TRUE(bytes);
    return json::parse(*bytes);
  }();
  return p;
}

const blueprints::VerifiedManifest& loaded() {
  static const auto m = blueprints::manifest();
  EXPECT_TRUE(m) << m.error();
  return m->get();
}

const json* entry(std::string_view id) {
  for (const char* group : {"apps", "presets"})
    for (const auto& e : payload()[group])
      if (e["id"] == id) return &e;
  return nullptr;
}

// The Linux-only variants of actions (os ["linux"]) stand beside the
// figures below, which count the actions every other system runs.
bool linux_only(const json& a) { return a.contains("os") && a["os"] == json::array({"linux"}); }

template <class F>
void each_action(F&& f, bool with_linux_variants = false) {
  for (const char* group : {"apps", "presets"})
    for (const auto& e : payload()[group])
      for (const auto& a : e["actions"])
        if (with_linux_variants || !linux_only(a)) f(std::string(group), e, a);
}

void strings_of(const json& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array() || v.is_object())
    for (const auto& x : v) strings_of(x, out);
}

TEST(CatalogueFigures, HeaderAndEntries) {
  const auto& m = loaded();
  EXPECT_EQ(m.schema_version, "2.1.0");
  EXPECT_EQ(m.manifest_version, "2.1.0");
  EXPECT_EQ(m.key_id, "tv4-manifest-prod-2026-v1");
  EXPECT_EQ(m.apps.size(), 22u);
  EXPECT_EQ(m.presets.size(), 9u);
  EXPECT_EQ(m.template_count, 20u);  // 19 and the Linux notification script
  for (const auto* list : {&m.apps, &m.presets})
    for (const auto& [id, bp] : *list) {
      SCOPED_TRACE(id);
      EXPECT_EQ(bp.version, "2.1.0");
      EXPECT_EQ(bp.kind, list == &m.apps ? "app" : "preset");
      EXPECT_TRUE(bp.conflicts_with.empty());
      for (const char* lang : {"en", "zh", "zh-TW", "ja", "ko", "ru"}) {
        EXPECT_FALSE(bp.title.value(lang, "").empty()) << lang;
        EXPECT_FALSE(bp.summary.value_or(json::object()).value(lang, "").empty()) << lang;
      }
    }
}

// The scripts a catalogue text is written in, from its code points.
enum Script : unsigned { kLatin = 1, kCyrillic = 2, kHan = 4, kKana = 8, kHangul = 16 };

unsigned scripts_of(std::string_view s) {
  unsigned out = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if ((cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z')) out |= kLatin;
    if (cp >= 0x0400 && cp <= 0x04FF) out |= kCyrillic;
    if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF)) out |= kHan;
    if (cp >= 0x3041 && cp <= 0x30FF && cp != 0x30FB) out |= kKana;  // not the middle dot "・"
    if ((cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF)) out |= kHangul;
  }
  return out;
}

// Every map of texts by language in the payload (any object with an "en"
// member), with the member it sits under.
void language_maps(const json& v, const std::string& where, const std::string& key,
                   std::vector<std::tuple<std::string, std::string, const json*>>& out) {
  if (v.is_object() && v.contains("en")) {
    out.emplace_back(where, key, &v);
    return;
  }
  if (v.is_object())
    for (const auto& [k, x] : v.items()) language_maps(x, where + "/" + k, k, out);
  if (v.is_array())
    for (std::size_t i = 0; i < v.size(); ++i)
      language_maps(v[i],
                    where + "/" + (v[i].contains("id") ? v[i]["id"].get<std::string>() : std::to_string(i)),
                    key, out);
}

// Each text the user reads exists in all six UI languages, written in that
// language: a copy of another language's text shows up as a shared text, and
// prose in the wrong script as a missing kana, Hangul, Cyrillic or Han.
// Titles may be the same everywhere only while they are bare product names.
TEST(CatalogueFigures, EveryTextInEveryLanguage) {
  const std::vector<std::string> langs = {"en", "zh", "zh-TW", "ja", "ko", "ru"};
  const std::map<std::string, std::pair<unsigned, unsigned>> prose_script = {
      // language -> (script it must use, script it must not use)
      {"en", {kLatin, kCyrillic | kHan | kKana | kHangul}},
      {"zh", {kHan, kCyrillic | kKana | kHangul}},
      {"zh-TW", {kHan, kCyrillic | kKana | kHangul}},
      {"ja", {kKana, kCyrillic | kHangul}},
      {"ko", {kHangul, kCyrillic | kKana}},
      {"ru", {kCyrillic, kHan | kKana | kHangul}},
  };
  std::vector<std::tuple<std::string, std::string, const json*>> maps;
  language_maps(payload(), "", "", maps);
  ASSERT_EQ(maps.size(), 2u * (22 + 9));
  for (const auto& [where, key, texts] : maps) {
    SCOPED_TRACE(where);
    std::vector<std::string> keys;
    for (const auto& [lang, text] : texts->items()) keys.push_back(lang);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              std::set<std::string>(langs.begin(), langs.end()));
    const bool names_allowed = key == "title";
    for (const auto& a : langs) {
      const std::string text = texts->value(a, "");
      EXPECT_NE(text.find_first_not_of(" \t\n"), std::string::npos) << a << " is empty";
      const unsigned own = scripts_of(text);
      if (!names_allowed) {
        EXPECT_TRUE(own & prose_script.at(a).first) << a << ": " << text;
        EXPECT_FALSE(own & prose_script.at(a).second) << a << ": " << text;
      }
      for (const auto& b : langs) {
        if (a < b && text == texts->value(b, "")) {
          EXPECT_TRUE(names_allowed && (own & ~kLatin) == 0) << a << " and " << b << " share " << text;
        }
      }
    }
  }
}

struct AppRow {
  std::string id, title, category;
  std::vector<std::string> os, depends_on;
};

TEST(CatalogueFigures, Apps) {
  const std::vector<std::string> all = {"windows", "linux", "macos"}, wm = {"windows", "macos"};
  const std::vector<std::string> clis = {"claude-code", "codex-cli"};
  const std::vector<AppRow> rows = {
      {"claude-code", "Claude Code CLI", "core_harness", all, {}},
      {"codex-cli", "OpenAI Codex CLI", "core_harness", all, {}},
      {"claude-desktop", "Claude Desktop (3P Gateway Mode)", "official_desktop", wm, {}},
      {"codex-desktop", "Codex Desktop (Login-Free)", "official_desktop", wm, {}},
      {"t3-code", "T3 Code Orchestrator", "orchestrator", all, clis},
      {"orca", "Orca ADE", "orchestrator", all, clis},
      {"paseo", "Paseo", "orchestrator", all, {}},
      {"cc-switch", "CC Switch", "router_switcher", all, {}},
      {"magpie", "Magpie Gateway", "router_switcher", all, {}},
      {"opencode", "OpenCode TUI", "regional_ide", all, {}},
      {"trae", "TRAE IDE", "regional_ide", wm, {}},
      {"workbuddy", "WorkBuddy", "regional_ide", wm, {}},
      {"zed", "Zed Editor", "regional_ide", all, {}},
      {"vscode-claude", "VS Code + Claude Extension", "regional_ide", all, {}},
      {"cline", "Cline", "regional_ide", all, {}},
      {"kilo-code", "Kilo Code", "regional_ide", all, {}},
      {"codewhale", "CodeWhale (DeepSeek-TUI)", "prosumer_agent", all, {}},
      {"sillytavern", "SillyTavern", "prosumer_agent", all, {}},
      {"openclaw", "OpenClaw Personal Agent", "prosumer_agent", all, {}},
      {"hermes-agent", "Hermes Agent", "prosumer_agent", all, {}},
      {"cherry-studio", "Cherry Studio", "prosumer_agent", all, {}},
      {"stranslate", "STranslate + Immersive Translate Kit", "prosumer_agent", {"windows"}, {}},
  };
  ASSERT_EQ(rows.size(), loaded().apps.size());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const auto it = loaded().apps.find(r.id);
    ASSERT_NE(it, loaded().apps.end());
    EXPECT_EQ(it->second.title.value("en", ""), r.title);
    EXPECT_EQ(it->second.supported_os, r.os);
    EXPECT_EQ(it->second.depends_on, r.depends_on);
    EXPECT_EQ((*entry(r.id))["category"], r.category);
  }
}

struct PresetRow {
  std::string id, title;
  std::vector<std::string> depends_on, target_apps;
};

TEST(CatalogueFigures, Presets) {
  const std::vector<PresetRow> rows = {
      {"bp-ultracode-effort-pro",
       "Ultracode Effort & Anti-Rot Pro Pack",
       {"claude-code"},
       {"claude-code", "codex-cli", "vscode-claude"}},
      {"bp-anti-hallucination-web",
       "Anti-Hallucination Web & Docs Kit",
       {},
       {"claude-code", "codex-cli", "opencode", "cline", "zed"}},
      {"bp-multi-agent-worktree",
       "Multi-Agent Worktree & Port-Slot Kit",
       {"claude-code", "codex-cli"},
       {"t3-code", "orca", "paseo", "claude-code", "codex-cli"}},
      {"bp-openclaw-safe-wallet", "OpenClaw Wallet-Safe Heartbeat Pack", {"openclaw"}, {"openclaw"}},
      {"bp-cherry-zero-fail-rag", "Cherry Studio Zero-Fail RAG Pack", {"cherry-studio"}, {"cherry-studio"}},
      {"bp-st-pro-storyteller", "SillyTavern Pro Storyteller & Cache Pack", {"sillytavern"}, {"sillytavern"}},
      {"bp-bilingual-turbo", "Bilingual Turbo Anti-429 Translation Kit", {"stranslate"}, {"stranslate"}},
      {"bp-cursor-grokbuild-rescue",
       "Cursor / Grok Build Lossless Rescue Kit",
       {},
       {"trae", "zed", "cline", "kilo-code", "claude-code"}},
      {"bp-ru-cn-localized-mcp",
       "CN/RU Low-Latency Verified MCP Kit",
       {},
       {"claude-code", "codex-cli", "opencode", "cline", "cherry-studio"}},
  };
  ASSERT_EQ(rows.size(), loaded().presets.size());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const auto it = loaded().presets.find(r.id);
    ASSERT_NE(it, loaded().presets.end());
    EXPECT_EQ(it->second.title.value("en", ""), r.title);
    EXPECT_EQ(it->second.depends_on, r.depends_on);
    EXPECT_EQ((*entry(r.id))["target_apps"], json(r.target_apps));
    // Presets bind no credentials and start with their own restore point.
    const auto& actions = (*entry(r.id))["actions"];
    EXPECT_EQ(actions.front()["type"], "backup_snapshot");
    for (const auto& a : actions) EXPECT_EQ(a["phase"], "install_and_env") << a.dump();
  }
}

TEST(CatalogueFigures, ActionsByTypeAndPhase) {
  std::map<std::string, std::pair<int, int>> by_type;  // type -> (apps, presets)
  std::map<std::string, int> by_phase;
  each_action([&](const std::string& group, const json&, const json& a) {
    auto& n = by_type[a["type"].get<std::string>()];
    (group == "apps" ? n.first : n.second)++;
    by_phase[a.value("phase", "")]++;
  });
  const std::map<std::string, std::pair<int, int>> want = {
      {"patch_jsonc", {43, 9}},    {"backup_snapshot", {22, 9}},     {"ensure_runtime", {24, 7}},
      {"download_asset", {19, 0}}, {"write_template_file", {0, 19}}, {"patch_toml", {6, 3}},
      {"patch_yaml", {3, 1}},      {"install_npm_package", {3, 0}},  {"sync_portable_bin", {1, 1}},
  };
  for (const auto& [type, n] : want) {
    EXPECT_EQ(by_type[type].first, n.first) << type << " in apps";
    EXPECT_EQ(by_type[type].second, n.second) << type << " in presets";
  }
  EXPECT_EQ(by_type.size(), want.size());
  EXPECT_EQ(by_phase, (std::map<std::string, int>{{"install_and_env", 145}, {"bind_api_credentials", 25}}));

  // Each app: one restore point first, then one or two binding actions.
  for (const auto& e : payload()["apps"]) {
    SCOPED_TRACE(e["id"].get<std::string>());
    EXPECT_EQ(e["actions"].front()["type"], "backup_snapshot");
    int backups = 0, binds = 0;
    for (const auto& a : e["actions"]) {
      backups += a["type"] == "backup_snapshot";
      binds += a.value("phase", "") == "bind_api_credentials";
    }
    EXPECT_EQ(backups, 1);
    EXPECT_GE(binds, 1);
    EXPECT_LE(binds, 2);
  }
}

TEST(CatalogueFigures, RuntimeMinimums) {
  std::map<std::pair<std::string, std::string>, int> seen;
  std::set<std::string> without;
  for (const auto& e : payload()["apps"]) {
    bool any = false;
    for (const auto& a : e["actions"])
      if (a["type"] == "ensure_runtime") any = true;
    if (!any) without.insert(e["id"]);
  }
  each_action([&](const std::string&, const json& e, const json& a) {
    if (a["type"] != "ensure_runtime") return;
    seen[{a["runtime"], a["min_version"]}]++;
    // Two tools need a newer Node.js than the rest.
    if (a["min_version"] == "22.19.0") {
      EXPECT_EQ(e["id"], "codewhale");
    }
    if (a["min_version"] == "24.16.0") {
      EXPECT_EQ(e["id"], "openclaw");
    }
  });
  EXPECT_EQ(seen, (std::map<std::pair<std::string, std::string>, int>{{{"node", "22.16.0"}, 15},
                                                                      {{"node", "24.16.0"}, 1},
                                                                      {{"node", "22.19.0"}, 1},
                                                                      {{"mingit", "2.45.0"}, 10},
                                                                      {{"uv", "0.6.0"}, 4}}));
  EXPECT_EQ(without, (std::set<std::string>{"cc-switch", "magpie", "trae", "workbuddy", "zed",
                                            "vscode-claude", "stranslate"}));
}

TEST(CatalogueFigures, PlaceholderUses) {
  std::vector<std::string> texts;
  int home_paths = 0;
  each_action([&](const std::string&, const json&, const json& a) {
    for (const auto& [k, v] : a.items()) {
      if (k == "description" || k == "linux_path" || k == "linux_paths" || k == "os") continue;
      strings_of(v, texts);
      if (k == "paths" || k == "files" || k == "dest" || k == "target_path" || k == "target_dir" ||
          k == "dest_dir" || k == "path")
        for (const auto& p : v.is_array() ? v : json::array({v}))
          home_paths += p.is_string() && p.get<std::string>().starts_with("~/");
    }
  });
  const std::vector<std::pair<std::string, int>> want = {
      {"${LOCAL_GW_TOKEN}", 35}, {"${LOCAL_GW_OPENAI}", 19}, {"${LOCAL_GW_ANTHROPIC}", 17},
      {"${PROJECT_ROOT}", 17},   {"${TV4_SHIMS_DIR}", 8},    {"${USERPROFILE}", 4},
      {"${TV4_MINGIT_BASH}", 2}, {"%APPDATA%", 30},          {"%LOCALAPPDATA%", 37},
  };
  for (const auto& [name, uses] : want) {
    int n = 0;
    for (const auto& t : texts)
      for (auto at = t.find(name); at != std::string::npos; at = t.find(name, at + 1)) ++n;
    EXPECT_EQ(n, uses) << name;
  }
  EXPECT_EQ(home_paths, 77);
  // Tools reach models only through the gateway: no other model host, and
  // every OpenAI-style base that lists models carries /v1.
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("api.anthropic.com"), std::string::npos) << t;
    EXPECT_EQ(t.find("api.openai.com"), std::string::npos) << t;
    if (t.starts_with("${LOCAL_GW_OPENAI}")) {
      EXPECT_TRUE(t.starts_with("${LOCAL_GW_OPENAI}/v1")) << t;
    }
  }
}

TEST(CatalogueFigures, DownloadsAndPackages) {
  std::map<std::string, int> by_kind;
  std::set<std::tuple<std::string, std::string, std::string, bool>> npm;
  each_action([&](const std::string&, const json& e, const json& a) {
    if (a["type"] == "install_npm_package")
      npm.insert({a["package"], a["shim_name"], a["version"], a["global"].get<bool>()});
    if (a["type"] != "download_asset") return;
    EXPECT_EQ(a["phase"], "install_and_env");
    if (a.contains("winget_id")) return (void)by_kind["winget"]++;
    if (a.contains("msstore_id")) return (void)by_kind["msstore"]++;
    if (a.contains("vscode_extension_id")) {
      EXPECT_EQ(a["editor_cli"], "code");
      return (void)by_kind["vscode"]++;
    }
    by_kind[a["archive_format"].get<std::string>()]++;
    const std::string url = a["url"];
    const std::string prefix = "https://download.tolvane.com/mirrors/" + e["id"].get<std::string>() + "/";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    const std::string digest = a["sha256"];
    EXPECT_EQ(digest.size(), 64u) << url;
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
  });
  EXPECT_EQ(by_kind,
            (std::map<std::string, int>{
                {"exe", 4}, {"zip", 4}, {"tar.zst", 1}, {"winget", 6}, {"msstore", 1}, {"vscode", 3}}));
  EXPECT_EQ(npm, (std::set<std::tuple<std::string, std::string, std::string, bool>>{
                     {"@anthropic-ai/claude-code", "claude", "latest", true},
                     {"@openai/codex", "codex", "latest", true},
                     {"openclaw", "openclaw", "latest", true}}));

  // Archives are recorded by their package marker inside the target folder.
  for (const auto& [id, bp] : loaded().apps)
    for (const auto& step : bp.actions)
      if (const auto* d = std::get_if<blueprint::DownloadAsset>(&step.action.action); d && !d->url.empty()) {
        const bool archive = d->url.ends_with(".zip") || d->url.ends_with(".tar.zst");
        EXPECT_EQ(d->dest.ends_with("/.tv4-package.marker"), archive) << id << " " << d->dest;
        EXPECT_TRUE(d->dest.starts_with("%LOCALAPPDATA%/TV4/apps/")) << id << " " << d->dest;
      }
}

TEST(CatalogueFigures, TemplatesKeysAndModes) {
  const std::map<std::string, std::string> want = {
      {"templates/anti-hallucination/AGENTS.md", "merge_section"},
      {"templates/anti-hallucination/CLAUDE.md", "merge_section"},
      {"templates/bilingual/immersive-translate-profile.json", "overwrite"},
      {"templates/bilingual/stranslate-prompt-cards.json", "overwrite"},
      {"templates/cherry-rag/rag-grounding-prompt.md", "overwrite"},
      {"templates/localized-mcp/cn-ru-mcp-bundle.json", "overwrite"},
      {"templates/migration/migrate-cursor-assets.mjs", "overwrite"},
      {"templates/migration/migration-checklist.md", "create_if_missing"},
      {"templates/openclaw/HEARTBEAT.md", "create_if_missing"},
      {"templates/openclaw/channels-safe-template.jsonc", "overwrite"},
      {"templates/sillytavern/regex-strip-think.json", "overwrite"},
      {"templates/sillytavern/storyteller-literary-guidelines.md", "overwrite"},
      {"templates/ultracode/notify.ps1", "overwrite"},
      {"templates/ultracode/notify.sh", "overwrite"},
      {"templates/worktree/.worktreeinclude", "merge_section"},
      {"templates/worktree/TEAM_ROLES.md", "create_if_missing"},
      {"templates/worktree/orca.yaml", "create_if_missing"},
      {"templates/worktree/paseo.json", "create_if_missing"},
      {"templates/worktree/setup-worktree.mjs", "overwrite"},
      {"templates/worktree/t3.json", "create_if_missing"},
  };
  std::map<std::string, std::string> keys;
  for (const auto& [k, t] : payload()["templates"].items()) {
    keys[k] = "";
    EXPECT_FALSE(t.value("content_utf8", "").empty()) << k;
    EXPECT_EQ(t.value("sha256", "").size(), 64u) << k;
  }
  std::map<std::string, std::string> used;
  each_action(
      [&](const std::string&, const json&, const json& a) {
        if (a["type"] != "write_template_file") return;
        EXPECT_FALSE(a.contains("content"));
        EXPECT_FALSE(a.contains("section_id"));
        EXPECT_TRUE(used.emplace(a["template_rel"], a["mode"]).second) << a["template_rel"] << " used twice";
      },
      true);
  EXPECT_EQ(used, want);
  for (auto& [k, mode] : keys) mode = used.count(k) ? used[k] : "";
  EXPECT_EQ(keys, want);
}

// What Linux runs besides or instead: each Linux location and variant, and
// nothing else carries one.
TEST(CatalogueFigures, LinuxVariants) {
  std::set<std::string> linux_paths, variants;
  each_action(
      [&](const std::string&, const json& e, const json& a) {
        const std::string id = e["id"];
        if (a.contains("linux_path")) linux_paths.insert(id + " " + a["linux_path"].get<std::string>());
        for (const auto& p : a.value("linux_paths", json::array()))
          linux_paths.insert(id + " " + p.get<std::string>());
        if (linux_only(a)) variants.insert(id + " " + a["type"].get<std::string>());
        if (a.contains("os") && !linux_only(a)) {
          EXPECT_EQ(a["os"], json::array({"windows", "macos"})) << id << " " << a.dump();
        }
      },
      true);
  EXPECT_EQ(linux_paths, (std::set<std::string>{
                             "bp-cursor-grokbuild-rescue %APPDATA%/zed/settings.json",
                             "bp-ultracode-effort-pro ~/.claude/notify.sh",
                             "bp-ultracode-effort-pro ~/.claude/settings.json",
                             "bp-ultracode-effort-pro ~/.codex/config.toml",
                             "kilo-code %APPDATA%/kilo/kilo.jsonc",
                             "opencode %APPDATA%/opencode/opencode.jsonc",
                             "opencode %LOCALAPPDATA%/opencode/auth.json",
                             "zed %APPDATA%/zed/settings.json",
                         }));
  EXPECT_EQ(variants, (std::set<std::string>{
                          "bp-cherry-zero-fail-rag sync_portable_bin",
                          "bp-ultracode-effort-pro check_program",
                          "bp-ultracode-effort-pro patch_jsonc",
                          "bp-ultracode-effort-pro write_template_file",
                          "cherry-studio sync_portable_bin",
                      }));
}

}  // namespace
