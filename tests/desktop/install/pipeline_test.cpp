#include "blueprints/install.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "blueprint/executor.hpp"
#include "blueprints/npm_cache.hpp"
#include "digest/digest.hpp"
#include "snapshot_store/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::blueprints {
namespace {

namespace fs = std::filesystem;
using namespace tv4::blueprint;

constexpr const char* kToken = "tv4_loc_0123456789abcdef0123456789abcdef";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

BlueprintStep step(BlueprintActionKind::Variant v) { return {{std::move(v)}, std::nullopt}; }

PatchSet entries(std::vector<std::pair<std::string, nlohmann::json>> items) {
  PatchSet::List list;
  for (auto& [pointer, value] : items) list.push_back({pointer, std::move(value), false});
  return PatchSet{std::move(list)};
}

// An engine context in sandbox mode below a temporary data directory, with a
// fake npm in the sandbox's Node.js runtime and the shell profiles in a
// temporary home.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    core = app_state::CoreContext::create(dir.path(), kToken, 15790,
                                          snapshot_store::open(dir.path() / "snapshots.db").value());
    core.scan_real_home = false;
    home = core.sandbox_dir / "home";
  }

  void fake_npm(const std::string& install_body) {
    const fs::path npm = core.sandbox_dir / "runtimes/node/bin/npm";
    write(npm,
          "#!/bin/sh\nif [ \"$1\" = config ]; then\n  case \"$3\" in registry) echo "
          "https://registry.npmjs.org/ ;; cache) echo '" +
              (dir.path() / "npm-cache").string() +
              "' ;; esac\n  exit 0\nfi\nP=\"$3\"\nNM=\"$P/node_modules\"\n" + install_body + "\n");
    fs::permissions(npm, fs::perms::owner_all);
  }

  // A package with its own command, as npm would leave it.
  static std::string installs_tool() {
    return R"(mkdir -p "$NM/tool/bin"
echo '{"name":"tool","version":"1.0.0","bin":{"tool":"bin/cli.sh"}}' > "$NM/tool/package.json"
printf '#!/bin/sh\necho tool\n' > "$NM/tool/bin/cli.sh"; chmod +x "$NM/tool/bin/cli.sh"
echo 'added 1 package')";
  }

  Blueprint app() const {
    Blueprint bp;
    bp.id = "tool-app";
    bp.kind = "app";
    bp.actions = {
        step(BackupSnapshot{{"${SANDBOX_HOME}/.tool/settings.json", "${SANDBOX_HOME}/.tool/config.toml"}}),
        step(InstallNpmPackage{"tool", std::nullopt, std::nullopt, "tool"}),
        step(PatchJsonc{"${SANDBOX_HOME}/.tool/settings.json",
                        entries({{"/theme", "dark"},
                                 {"/env/ANTHROPIC_BASE_URL", "${LOCAL_GW_ANTHROPIC}"},
                                 {"/env/ANTHROPIC_AUTH_TOKEN", "${LOCAL_GW_TOKEN}"}})}),
        step(PatchToml{"${SANDBOX_HOME}/.tool/config.toml",
                       entries({{"/base_url", "${LOCAL_GW_OPENAI}/v1"}})}),
    };
    return bp;
  }

  std::vector<PlanStep> steps;
  StepSink recording() {
    StepSink sink;
    sink.report = [this](const PlanStep& s) { steps.push_back(s); };
    return sink;
  }

  test::TempDir dir;
  test::TempDir profiles;
  test::ScopedEnv home_env{"HOME", profiles.path().string()};
  test::ScopedEnv zdot{"ZDOTDIR", std::nullopt};
  app_state::CoreContext core;
  fs::path home;
};

TEST_F(Pipeline, InstallBindsTheGatewayBehindARestorePointThatRollsBack) {
  fake_npm(installs_tool());
  const std::string before = "{\n  // mine\n  \"theme\": \"light\"\n}\n";
  write(home / ".tool/settings.json", before);

  auto out = run_blueprint(core, app(), recording());
  ASSERT_TRUE(out) << out.error();

  const std::string settings = read(home / ".tool/settings.json");
  EXPECT_NE(settings.find("http://127.0.0.1:15790/anthropic"), std::string::npos) << settings;
  EXPECT_NE(settings.find(kToken), std::string::npos);
  EXPECT_NE(settings.find("// mine"), std::string::npos);
  EXPECT_NE(read(home / ".tool/config.toml").find("http://127.0.0.1:15790/openai/v1"), std::string::npos);
  EXPECT_TRUE(fs::exists(core.sandbox_dir / "shims/tool"));

  const std::vector<std::string> targets = {(home / ".tool/settings.json").string(),
                                            (home / ".tool/config.toml").string()};
  EXPECT_EQ(out->target_files, targets);
  EXPECT_EQ(out->summary, "tool-app Phase 1 + Phase 2 calibrated & API bound (4 actions)");
  std::string seed = out->snapshot_id;
  for (const auto& t : targets) seed += "\n" + t + ":" + read(t);
  EXPECT_EQ(out->fingerprint, digest::sha256_hex(seed));
  EXPECT_FALSE(out->bind_skipped);
  EXPECT_TRUE(out->api_bound);

  // The restore point is the backup action's and covers every target.
  auto loaded = snapshot_store::load_snapshot(core.snapshot_store->db_path, out->snapshot_id);
  ASSERT_TRUE(loaded);
  std::set<std::string> covered;
  for (const auto& f : loaded->files) covered.insert(f.original_path);
  EXPECT_EQ(covered, std::set<std::string>(targets.begin(), targets.end()));
  ASSERT_TRUE(snapshot_store::restore_snapshot(core.snapshot_store->db_path, out->snapshot_id));
  EXPECT_EQ(read(home / ".tool/settings.json"), before);
  EXPECT_FALSE(fs::exists(home / ".tool/config.toml"));

  // The shims folder went on PATH in the login profiles of the home.
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().step_id, "verify_health");
  EXPECT_EQ(steps.back().status, "done");
  EXPECT_NE(read(profiles.path() / ".zprofile").find((core.sandbox_dir / "shims").string()),
            std::string::npos);
}

TEST_F(Pipeline, StepReportsFollowEachActionAndTheRestorePointBeforeBinding) {
  fake_npm(installs_tool());
  Blueprint bp = app();
  bp.actions.erase(bp.actions.begin());  // no backup action: the pipeline takes one before binding
  auto out = run_blueprint(core, bp, recording());
  ASSERT_TRUE(out) << out.error();

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& s : steps) seen.emplace_back(s.step_id, s.status);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"install_pkg", "running"},  {"install_pkg", "done"},  {"snapshot", "done"},
      {"write_config", "running"}, {"write_config", "done"}, {"write_config", "running"},
      {"write_config", "done"},    {"verify_health", "done"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(steps[0].log_line, "$ " + steps[0].detail);
  EXPECT_EQ(steps[2].detail, "Created SHA-256 restore snapshot " + out->snapshot_id);
  EXPECT_EQ(steps[2].log_line, "backup_snapshot: created " + out->snapshot_id);
  EXPECT_EQ(out->summary, "tool-app Phase 1 + Phase 2 calibrated & API bound (3 actions)");
}

TEST_F(Pipeline, FailingSecondActionKeepsTheFirstAndStillClearsTheCaches) {
  fake_npm("echo 'npm error boom' >&2; exit 7");
  Blueprint bp;
  bp.id = "half";
  bp.kind = "app";
  bp.actions = {step(WriteTemplateFile{"${SANDBOX_HOME}/NOTES.md", "first\n", std::nullopt, std::nullopt}),
                step(InstallNpmPackage{"tool", std::nullopt, std::nullopt, "tool"})};
  {
    auto [held, poisoned] = blueprints::lock_npm_global_cache();
    held->listing = "tool@0.9.0";
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(core.endpoint_scan->mutex);
    generation = core.endpoint_scan->value.generation;
  }

  auto out = run_blueprint(core, bp, recording());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "blueprint execution failed for 'half': npm package installation failed for 'tool' (exit=7): npm "
            "error boom");
  EXPECT_EQ(read(home / "NOTES.md"), "first\n");
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().status, "error");
  EXPECT_EQ(steps.back().log_line, "ERROR: " + steps.back().detail);
  {
    auto [held, poisoned] = blueprints::lock_npm_global_cache();
    EXPECT_FALSE(held->listing);
  }
  std::lock_guard lock(core.endpoint_scan->mutex);
  EXPECT_GT(core.endpoint_scan->value.generation, generation);
}

TEST_F(Pipeline, EntriesWithoutBackupOrBindingGetTheCalibrationRestorePoint) {
  struct Case {
    const char* kind;
    const char* summary;
  };
  for (const Case& c : {Case{"app", "cal Phase 1 + Phase 2 calibrated & API bound (1 actions)"},
                        Case{"preset", "Applied Zuzu-Rud preset cal (1 actions, SQLite CST snapshot)"}}) {
    SCOPED_TRACE(c.kind);
    Blueprint bp;
    bp.id = "cal";
    bp.kind = c.kind;
    bp.actions = {step(WriteTemplateFile{"~/cal.md", "x", std::nullopt, std::nullopt})};
    auto out = run_blueprint(core, bp, discarding_sink());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->summary, c.summary);
    auto loaded = snapshot_store::load_snapshot(core.snapshot_store->db_path, out->snapshot_id);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->files.size(), 1u);
    EXPECT_EQ(fs::path(loaded->files[0].original_path),
              core.sandbox_dir / "config/calibrated" / c.kind / "cal.json");
  }
}

TEST_F(Pipeline, LookupAndStoreFailuresChangeNothing) {
  EXPECT_EQ(install_app_blueprint(core, "no-such-app").error(), "unknown canonical app_id: no-such-app");
  EXPECT_EQ(apply_preset(core, "no-such-preset").error(), "unknown preset_id: no-such-preset");
  core.snapshot_store.reset();
  EXPECT_EQ(install_app_blueprint(core, "zed").error(), "snapshot manager unavailable");
  EXPECT_FALSE(fs::exists(core.sandbox_dir / "home"));
}

TEST(TargetPaths, SamePathOnceAndFingerprintSkipsUnreadableFiles) {
  const Vars vars = {{"SANDBOX_HOME", "/h"}};
  const ActionList actions = {
      {PatchJsonc{"~/.a/settings.json", {}}},  // already normalised by the catalogue reader
      {PatchJsonc{"${SANDBOX_HOME}/.a/settings.json", {}}},
      {PatchYaml{"${SANDBOX_HOME}\\.b\\c.yaml", {}}},
      {BackupSnapshot{{"${SANDBOX_HOME}/.z"}}},
      {InstallNpmPackage{"tool", std::nullopt, std::nullopt, std::nullopt}},
      {WriteTemplateFile{"${SANDBOX_HOME}//.a/settings.json", "", std::nullopt, std::nullopt}},
  };
  EXPECT_EQ(collect_target_paths(actions, vars),
            (std::vector<std::string>{"~/.a/settings.json", "/h/.a/settings.json", "/h/.b/c.yaml"}));

  test::TempDir d;
  write(d.path() / "one", "1");
  const std::string one = (d.path() / "one").string();
  const std::string gone = (d.path() / "gone").string();
  EXPECT_EQ(config_fingerprint("seed", {gone}), digest::sha256_hex("seed"));
  EXPECT_EQ(config_fingerprint("seed", {gone, one, d.path().string()}),
            digest::sha256_hex("seed\n" + one + ":1"));
}

TEST(Records, InstallAndPresetRecordsGoToTheHead) {
  state::DesktopState s;
  s.snapshots.push_back({"snap_old", "other", "old", "h0", "2026-01-01 00:00:00", true});
  const BlueprintRunOutcome first{"snap_1", "f1", "sum 1", {}, false, true};
  const BlueprintRunOutcome second{"snap_2", "f2", "sum 2", {}, false, true};

  record_install(s, "zed", first);
  record_install(s, "zed", second);
  EXPECT_EQ(s.installed_apps.at("zed"), (state::InstalledAppRecord{true, true, true, "tv4", "snap_2"}));
  ASSERT_EQ(s.snapshots.size(), 3u);
  EXPECT_EQ(s.snapshots[0].snapshot_id, "snap_2");
  EXPECT_EQ(s.snapshots[0].target, "zed");
  EXPECT_EQ(s.snapshots[0].summary, "sum 2");
  EXPECT_EQ(s.snapshots[0].sha256, "f2");
  EXPECT_FALSE(s.snapshots[0].restored);
  EXPECT_EQ(s.snapshots[0].created_at.size(), std::string("2026-01-01 00:00:00").size());
  EXPECT_EQ(s.snapshots[1].snapshot_id, "snap_1");
  EXPECT_EQ(s.snapshots[2].snapshot_id, "snap_old");

  record_preset_apply(s, "p", first);
  record_preset_apply(s, "p", second);
  // The preset keeps the restore point taken before its first apply.
  EXPECT_EQ(s.enabled_presets, (std::map<std::string, std::string>{{"p", "snap_1"}}));
  EXPECT_EQ(s.snapshots[0].target, "p");
  EXPECT_EQ(s.snapshots[1].target, "p");
  EXPECT_EQ(s.installed_apps.count("p"), 0u);
}

TEST_F(Pipeline, CataloguePresetAppliedTwiceKeepsItsFirstRestorePointAndTwoRecords) {
  const std::string id = "bp-openclaw-safe-wallet";
  state::DesktopState s;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto out = apply_preset(core, id);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->summary.rfind("Applied Zuzu-Rud preset " + id + " (", 0), 0u) << out->summary;
    record_preset_apply(s, id, *out);
    ids.push_back(out->snapshot_id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(s.enabled_presets, (std::map<std::string, std::string>{{id, ids[0]}}));
  ASSERT_EQ(s.snapshots.size(), 2u);
  EXPECT_EQ(s.snapshots[0].snapshot_id, ids[1]);
  EXPECT_EQ(s.snapshots[1].snapshot_id, ids[0]);
}

TEST(NoProxy, ExactNameFirstThenAnyCaseSkippingClaudeSettings) {
  test::TempDir d;
  own_endpoint::ToolEnv env = own_endpoint::sandbox_tool_environment(d.path());
  EXPECT_FALSE(find_no_proxy(env));
  env.vars = {{"no_proxy", "lower.test"}};
  EXPECT_EQ(find_no_proxy(env), "lower.test");
  env.vars["NO_PROXY"] = "upper.test";
  EXPECT_EQ(find_no_proxy(env), "upper.test");
}

}  // namespace
}  // namespace tv4::blueprints
