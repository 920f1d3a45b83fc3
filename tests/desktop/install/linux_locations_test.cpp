// Every catalogue entry on a Linux home without the Windows variables: each
// configuration an install or preset writes is where the tool reads it on
// Linux, entries not made for Linux are refused and change nothing, and no
// Windows-only installer step reports itself done.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "blueprint/executor.hpp"
#include "blueprints/availability.hpp"
#include "blueprints/install.hpp"
#include "blueprints/manifest.hpp"
#include "snapshot_store/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::blueprints {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

constexpr const char* kToken = "tv4_loc_0123456789abcdef0123456789abcdef";

struct Where {
  std::vector<std::string> files;  // below the home; "<project>/" for the preset project
  const char* source;              // where the tool says it reads them
};

// XDG defaults: ~/.config and ~/.local/share. "Tolvane's copy" marks files
// inside a folder Tolvane unpacks itself.
const std::map<std::string, Where>& linux_locations() {
  static const std::map<std::string, Where> rows = {
      {"claude-code",
       {{".claude.json", ".claude/settings.json"}, "docs.anthropic.com/en/docs/claude-code/settings"}},
      {"codex-cli", {{".codex/config.toml", ".codex/auth.json"}, "github.com/openai/codex docs/config.md"}},
      {"t3-code", {{".t3/userdata/settings.json"}, "T3 Code: ~/.t3/userdata on every system"}},
      {"orca",
       {{".config/Orca/settings.json"},
        "Electron app.getPath('userData') = $XDG_CONFIG_HOME/<name> on Linux"}},
      {"paseo", {{".paseo/config.json"}, "Paseo: ~/.paseo on every system"}},
      {"cc-switch",
       {{".cc-switch/settings.json", ".cc-switch/tv4-profile.json"}, "CC Switch README: ~/.cc-switch"}},
      {"magpie",
       {{".config/magpie/settings.json", ".config/magpie/providers.json"}, "Magpie: ~/.config/magpie"}},
      {"opencode", {{".config/opencode/opencode.jsonc"}, "opencode.ai/docs/config (global config)"}},
      {"zed",
       {{".config/zed/settings.json"}, "zed.dev/docs/configuring-zed: $XDG_CONFIG_HOME/zed/settings.json"}},
      {"vscode-claude",
       {{".config/Code/User/settings.json"}, "code.visualstudio.com/docs/getstarted/settings (Linux)"}},
      {"cline",
       {{".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
         ".config/Code/User/settings.json",
         ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/tv4-provider.json"},
        "VS Code globalStorage under $HOME/.config/Code/User; docs.cline.bot MCP settings"}},
      {"kilo-code", {{".config/kilo/kilo.jsonc"}, "kilo.ai docs: $XDG_CONFIG_HOME/kilo"}},
      {"codewhale", {{".codewhale/config.toml", ".codewhale/mcp.json"}, "CodeWhale: ~/.codewhale"}},
      {"sillytavern",
       {{".local/share/TV4/apps/SillyTavern/config.yaml",
         ".local/share/TV4/apps/SillyTavern/data/default-user/settings.json"},
        "Tolvane's copy; docs.sillytavern.app: config.yaml and data/default-user in the install folder"}},
      {"openclaw", {{".openclaw/openclaw.json"}, "docs.openclaw.ai: ~/.openclaw/openclaw.json"}},
      {"hermes-agent", {{".hermes/config.yaml"}, "Hermes Agent docs: ~/.hermes/config.yaml"}},
      {"cherry-studio",
       {{".cherrystudio/bin/.tv4-portable-bins.json", ".config/CherryStudio/config.json"},
        "Electron userData $XDG_CONFIG_HOME/CherryStudio; Cherry Studio looks for MCP runners in "
        "~/.cherrystudio/bin"}},
      {"bp-ultracode-effort-pro",
       {{".claude/notify.sh", ".claude/settings.json", ".codex/config.toml"},
        "docs.anthropic.com/en/docs/claude-code/hooks; github.com/openai/codex docs/config.md"}},
      {"bp-anti-hallucination-web",
       {{".claude.json", ".codex/config.toml", "<project>/CLAUDE.md", "<project>/AGENTS.md"},
        "docs.anthropic.com/en/docs/claude-code/memory; agents.md"}},
      {"bp-multi-agent-worktree",
       {{"<project>/scripts/setup-worktree.mjs", "<project>/.worktreeinclude", "<project>/t3.json",
         "<project>/orca.yaml", "<project>/paseo.json", "<project>/TEAM_ROLES.md",
         ".t3/userdata/settings.json"},
        "project files; T3 Code ~/.t3/userdata"}},
      {"bp-openclaw-safe-wallet",
       {{".openclaw/workspace/HEARTBEAT.md", ".openclaw/channels-safe-template.jsonc",
         ".openclaw/openclaw.json"},
        "docs.openclaw.ai: ~/.openclaw"}},
      {"bp-cherry-zero-fail-rag",
       {{".cherrystudio/bin/.tv4-portable-bins.json", ".config/CherryStudio/prompts/rag-grounding-prompt.md",
         ".config/CherryStudio/config.json"},
        "Electron userData $XDG_CONFIG_HOME/CherryStudio"}},
      {"bp-st-pro-storyteller",
       {{".local/share/TV4/apps/SillyTavern/config.yaml",
         ".local/share/TV4/exports/sillytavern/storyteller-literary-guidelines.md",
         ".local/share/TV4/exports/sillytavern/regex-strip-think.json",
         ".local/share/TV4/apps/SillyTavern/data/default-user/settings.json"},
        "Tolvane's SillyTavern copy and its export folder"}},
      {"bp-cursor-grokbuild-rescue",
       {{"<project>/scripts/migrate-cursor-assets.mjs", "<project>/MIGRATION_CHECKLIST.md",
         ".config/zed/settings.json"},
        "zed.dev/docs/configuring-zed"}},
      {"bp-ru-cn-localized-mcp",
       {{".local/share/TV4/config/cn-ru-mcp-bundle.json", ".claude.json", ".codex/config.toml"},
        "Tolvane's data folder; Claude Code and Codex as above"}},
  };
  return rows;
}

// Apps and presets not for Linux, with the reason the routes answer.
const std::map<std::string, std::string>& refused() {
  static const std::map<std::string, std::string> rows = {
      {"claude-desktop",
       "Claude Desktop (3P Gateway Mode) is not available on Linux: it is made for Windows and macOS only"},
      {"codex-desktop",
       "Codex Desktop (Login-Free) is not available on Linux: it is made for Windows and macOS only"},
      {"trae", "TRAE IDE is not available on Linux: it is made for Windows and macOS only"},
      {"workbuddy", "WorkBuddy is not available on Linux: it is made for Windows and macOS only"},
      {"stranslate",
       "STranslate + Immersive Translate Kit is not available on Linux: it is made for Windows only"},
      {"bp-bilingual-turbo",
       "Bilingual Turbo Anti-429 Translation Kit is not available on Linux: it configures STranslate + "
       "Immersive "
       "Translate Kit, which is made for Windows only"},
  };
  return rows;
}

std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  return out;
}

class LinuxHome : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    core = app_state::CoreContext::create(dir.path() / "data", kToken, 15790,
                                          snapshot_store::open(dir.path() / "snapshots.db").value());
    core.scan_real_home = true;
    project = core.sandbox_dir / "project";
  }
  const VerifiedManifest& catalogue() {
    auto m = manifest();
    EXPECT_TRUE(m) << m.error();
    return m->get();
  }
  const Blueprint& entry(const std::string& id) {
    const auto& c = catalogue();
    if (auto it = c.apps.find(id); it != c.apps.end()) return it->second;
    return c.presets.at(id);
  }
  std::string shown(const fs::path& p) const {
    const std::string s = p.lexically_normal().string();
    const std::string h = (home.string() + "/"), pr = (project.string() + "/");
    if (s.starts_with(h)) return s.substr(h.size());
    if (s.starts_with(pr)) return "<project>/" + s.substr(pr.size());
    return s;
  }

  test::TempDir dir;
  fs::path home = dir.path() / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv roaming{"APPDATA", std::nullopt};
  ScopedEnv xdg_config{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv xdg_data{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv sandbox_mode{"TV4_SANDBOX_MODE", std::nullopt};
  ScopedEnv zdot{"ZDOTDIR", std::nullopt};
  app_state::CoreContext core;
  fs::path project;
};

TEST_F(LinuxHome, EveryConfigurationIsWhereTheLinuxToolReadsIt) {
  const auto& c = catalogue();
  ASSERT_EQ(c.apps.size() + c.presets.size(), linux_locations().size() + refused().size());
  const Vars vars =
      expand_target_path(core, "http://127.0.0.1:15790/anthropic", "http://127.0.0.1:15790/openai", kToken);
  blueprint::ExecContext ctx = blueprint::exec_context_new(core.sandbox_dir);
  ctx.vars = vars;
  ASSERT_TRUE(blueprint::ensure_sandbox_dirs(core.sandbox_dir));
  for (const auto& [id, where] : linux_locations()) {
    SCOPED_TRACE(id + " (" + where.source + ")");
    const Blueprint& bp = entry(id);
    EXPECT_FALSE(unavailable_on(c, bp));
    const auto actions = bp.action_list();
    std::vector<std::string> targets;
    for (const auto& t : collect_target_paths(actions, vars))
      if (!t.starts_with(core.sandbox_dir.string() + "/config/")) targets.push_back(shown(t));
    EXPECT_EQ(targets, where.files);
    // Written for real, by the executor, at those places.
    std::optional<std::string> last;
    bool shim = false;
    for (const auto& a : actions) {
      const bool config = std::holds_alternative<blueprint::PatchJsonc>(a.action) ||
                          std::holds_alternative<blueprint::PatchToml>(a.action) ||
                          std::holds_alternative<blueprint::PatchYaml>(a.action) ||
                          std::holds_alternative<blueprint::WriteTemplateFile>(a.action);
      if (!config) continue;
      auto r = blueprint::execute_action(
          id, a, ctx, core.snapshot_store->db_path, {}, last, [](const std::string&) {}, shim);
      EXPECT_TRUE(r) << r.error().message();
    }
    for (const auto& f : where.files) {
      const fs::path p = f.starts_with("<project>/") ? project / f.substr(10) : home / f;
      EXPECT_TRUE(fs::is_regular_file(p)) << f;
    }
  }
  // A stray APPDATA or LOCALAPPDATA (left by a Windows habit) moves nothing.
  {
    ScopedEnv a("APPDATA", (dir.path() / "roaming").string());
    ScopedEnv l("LOCALAPPDATA", (dir.path() / "local").string());
    const Vars again = expand_target_path(core, "a", "o", kToken);
    EXPECT_EQ(again.at("APPDATA"), (home / ".config").string());
    EXPECT_EQ(again.at("LOCALAPPDATA"), (home / ".local/share").string());
  }
  // Nothing of the macOS or Windows folders appears in a Linux home.
  for (const auto& f : files_below(home)) {
    EXPECT_EQ(f.find("Library/"), std::string::npos) << f;
    EXPECT_EQ(f.find("AppData"), std::string::npos) << f;
  }
  // The hooks call the POSIX script, not PowerShell.
  const std::string settings = [&] {
    std::ifstream in(home / ".claude/settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(settings.find("notify.sh"), std::string::npos);
  EXPECT_EQ(settings.find("pwsh"), std::string::npos);
  EXPECT_EQ(settings.find("powershell"), std::string::npos);
}

TEST_F(LinuxHome, EntriesNotMadeForLinuxAreRefusedAndChangeNothing) {
  for (const auto& [id, reason] : refused()) {
    SCOPED_TRACE(id);
    const bool preset = entry(id).kind == "preset";
    auto r = preset ? apply_preset(core, id) : install_app_blueprint(core, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), reason);
  }
  EXPECT_EQ(files_below(home), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(core.sandbox_dir));
}

TEST_F(LinuxHome, WindowsOnlyInstallersAreReportedAsNotRun) {
  const auto& c = catalogue();
  std::set<std::string> seen;
  for (const auto& [id, bp] : c.apps) {
    if (unavailable_on(c, bp)) continue;
    // The entry's own installer steps, run through the pipeline alone: the
    // rest needs the network.
    Blueprint only = bp;
    only.actions.clear();
    for (const auto& step : bp.actions)
      if (windows_only_installer(step.action)) only.actions.push_back(step);
    if (only.actions.empty()) continue;
    SCOPED_TRACE(id);
    seen.insert(id);
    std::vector<PlanStep> steps;
    StepSink sink;
    sink.report = [&](const PlanStep& s) { steps.push_back(s); };
    auto out = run_blueprint(core, only, sink);
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->program_installed);
    ASSERT_FALSE(out->notes.empty());
    EXPECT_NE(out->notes.front().find("install it from its own site"), std::string::npos);
    for (const auto& s : steps) {
      if (s.action != "download_asset") continue;
      EXPECT_EQ(s.status, "skipped") << s.detail;
      EXPECT_EQ(s.detail.rfind("Not run on Linux: the ", 0), 0u) << s.detail;
    }
    state::DesktopState st;
    record_install(st, id, *out);
    EXPECT_FALSE(st.installed_apps.at(id).installed);
    EXPECT_TRUE(st.installed_apps.at(id).phase1_done);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"cc-switch", "cherry-studio", "codewhale", "opencode", "orca",
                                         "t3-code", "zed"}));
  // Nothing was fetched or unpacked for them.
  EXPECT_FALSE(fs::exists(home / ".local/share/TV4/apps"));
}

// The Ultracode hooks notify through notify-send; without it the preset says
// what the notifications need.
TEST_F(LinuxHome, UltracodeSaysWhenNotifySendIsMissing) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  ScopedEnv path("PATH", bin.string());
  const std::string id = "bp-ultracode-effort-pro";
  auto without = apply_preset(core, id);
  ASSERT_TRUE(without) << without.error();
  const std::string note =
      "check_program: notify-send is not installed; desktop notifications need notify-send: install the "
      "libnotify-bin package (Debian, Ubuntu) or libnotify (Fedora, Arch)";
  EXPECT_EQ(without->notes, std::vector<std::string>{note});
  EXPECT_NE(without->summary.find(note), std::string::npos);
  EXPECT_EQ(without->summary.rfind("Applied Zuzu-Rud preset " + id + " (", 0), 0u);

  { std::ofstream(bin / "notify-send") << "#!/bin/sh\nexit 0\n"; }
  fs::permissions(bin / "notify-send", fs::perms::owner_all);
  auto with = apply_preset(core, id);
  ASSERT_TRUE(with) << with.error();
  EXPECT_TRUE(with->notes.empty());
  EXPECT_TRUE(with->program_installed);
}

}  // namespace
}  // namespace tv4::blueprints
