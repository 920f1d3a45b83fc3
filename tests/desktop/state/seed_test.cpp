#include "state/seed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4::state;
using tv4::test::TempDir;
using tv4::test::write_file;

TEST(SeedState, HoldsTheSampleAndDefaults) {
  const DesktopState s = seed_desktop_state();
  // The vendor's relay, on the product's own domain.
  EXPECT_EQ(s.api_endpoints.universal_v1, "https://relay.tolvane.com/v1");
  EXPECT_EQ(s.api_endpoints.anthropic_base, "https://relay.tolvane.com/api");
  EXPECT_EQ(s.api_endpoints.openai_responses_base, "https://relay.tolvane.com/openai");
  EXPECT_EQ(s.installed_apps.at("codex-desktop"),
            (InstalledAppRecord{true, true, false, "none", "snap-codex-init-001"}));
  ASSERT_EQ(s.snapshots.size(), 1u);
  const SnapshotRecord& r = s.snapshots[0];
  EXPECT_EQ(r.snapshot_id, "snap-codex-init-001");
  EXPECT_EQ(r.target, "codex-desktop");
  EXPECT_EQ(r.summary, "Codex Desktop Phase 1 portable setup & TOML literal path calibration");
  EXPECT_EQ(r.sha256, "e46820a5f3a907f5d49f4779a327983341b4cc95fe14671aee4006014518dac8");
  EXPECT_FALSE(r.restored);
  ASSERT_EQ(r.created_at.size(), 19u);
  EXPECT_THAT(r.created_at, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));

  std::vector<std::string> ids;
  for (const auto& c : s.doctor_checks) ids.push_back(c.id);
  EXPECT_THAT(ids, testing::ElementsAre("dead-proxy", "local-gateway", "sandbox-env", "utf8-config",
                                        "gateway-health"));
  EXPECT_EQ(s.doctor_checks[0].status, "pending");

  // Everything else is the record's default.
  DesktopState rest = s;
  rest.api_endpoints = {};
  rest.installed_apps.clear();
  rest.snapshots.clear();
  rest.doctor_checks.clear();
  EXPECT_EQ(rest, DesktopState{});
}

class SeedPruning : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "USERPROFILE"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SeedPruning, KeepsTheSampleOnlyWithACodexConfiguration) {
  TempDir with, without;
  write_file(with / ".codex" / "config.toml", "model = \"x\"\n");
  fs::create_directories(without / ".codex" / "config.toml");  // a directory does not count
  const std::string w = with.path().string(), wo = without.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> userprofile;
    std::optional<std::string> home;
    bool kept;
  } cases[] = {
      {"userprofile_with_config", w, wo, true},
      {"userprofile_blank_home_with_config", "  \t", w, true},
      {"userprofile_ideographic_space_home_with_config", "\u3000", w, true},
      {"userprofile_unset_home_with_config", std::nullopt, w, true},
      {"userprofile_invalid_utf8", "\xff", w, true},
      {"userprofile_without_config", wo, w, false},
      {"home_without_config", std::nullopt, wo, false},
      {"nothing_set", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [name, v] : {std::pair{"USERPROFILE", c.userprofile}, std::pair{"HOME", c.home}}) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    DesktopState s = seed_desktop_state();
    s.installed_apps["claude-code"] = {true, true, true, "tv4", std::nullopt};
    s.snapshots.push_back({"snap_other", "claude-code", "x", "y", "z", false});
    prune_seed_samples(s);
    EXPECT_EQ(s.installed_apps.contains("codex-desktop"), c.kept);
    EXPECT_TRUE(s.installed_apps.contains("claude-code"));
    EXPECT_EQ(s.snapshots.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(s.snapshots.back().snapshot_id, "snap_other");
  }
}

}  // namespace
