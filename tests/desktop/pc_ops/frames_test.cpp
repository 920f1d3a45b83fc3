#include <gtest/gtest.h>

#include "blueprints/install.hpp"
#include "desktop/pc_ops/ops_fixture.hpp"
#include "i18n/text.hpp"
#include "pc_ops/announce.hpp"
#include "pc_ops/outcome.hpp"
#include "pc_ops/stream.hpp"

namespace tv4::pc_ops {
namespace {

using nlohmann::json;

std::vector<std::string> drain(http::BodyReceiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto item = rx.try_pop();
    if (auto* s = std::get_if<std::string>(&item)) {
      out.push_back(*s);
      continue;
    }
    return out;
  }
}

TEST(Outcome, BothFormsLeaveOutAnAbsentSnapshot) {
  PcOpOutcome o{true, "clean_pc_cache", "T", "S", {}, std::nullopt};
  EXPECT_EQ(outcome_json(o).dump(),
            R"({"ok":true,"op_id":"clean_pc_cache","title":"T","summary":"S","details":[]})");
  EXPECT_EQ(serialize_outcome(o).dump(),
            R"({"details":[],"ok":true,"op_id":"clean_pc_cache","summary":"S","title":"T"})");
  o.details = {"a", "b"};
  o.snapshot_id = "snap_1";
  EXPECT_EQ(
      outcome_json(o).dump(),
      R"({"ok":true,"op_id":"clean_pc_cache","title":"T","summary":"S","details":["a","b"],"snapshot_id":"snap_1"})");
  EXPECT_EQ(serialize_outcome(o).size(), 6u);
}

TEST(Outcome, ThreeLanguageChoiceNormalisesTheTag) {
  for (const auto& [tag, want] : std::vector<std::pair<std::string, std::string>>{{"", "zh"},
                                                                                  {"zh", "zh"},
                                                                                  {"zh-TW", "zh"},
                                                                                  {" ZH_hk ", "zh"},
                                                                                  {"ru", "ru"},
                                                                                  {"uk", "ru"},
                                                                                  {"ru-RU", "ru"},
                                                                                  {"en", "en"},
                                                                                  {"en-US", "en"},
                                                                                  {"ja", "en"},
                                                                                  {"ko", "en"},
                                                                                  {"fr", "en"}}) {
    EXPECT_EQ(i18n::pick_lang_text(tag, "zh", "en", "ru"), want) << "tag '" << tag << "'";
  }
}

TEST(ProgressEvents, EachKindBecomesItsFrameAndTheDiscardingTwinSendsNothing) {
  auto [tx, rx] = http::body_channel();
  const progress_event_shim shim{tx, Clock::now() - std::chrono::milliseconds(2500)};
  const ProgressFn progress = shim;
  progress({OpProgressEvent::Step{"os_temp", "running", ""}});
  progress({OpProgressEvent::Log{"Scanning x", "cmd"}});
  progress({OpProgressEvent::Metric{"freed_mb", "Freed", "12.00 MB (3 files)"}});
  discard_progress()({OpProgressEvent::Log{"dropped", "info"}});
  const auto frames = drain(rx);
  ASSERT_EQ(frames.size(), 3u);
  auto data = [](const std::string& f) { return json::parse(f.substr(f.find("\ndata: ") + 7)); };
  EXPECT_EQ(frames[0].substr(0, frames[0].find('\n')), "event: step");
  EXPECT_EQ(frames[2].substr(0, frames[2].find('\n')), "event: metric");
  for (const auto& f : frames) {
    EXPECT_TRUE(f.ends_with("}\n\n")) << f;
    const json d = data(f);
    EXPECT_TRUE(d["elapsed_ms"].is_number_unsigned());
    EXPECT_GE(d["elapsed_ms"].get<std::uint64_t>(), 2500u);
  }
  // The members in the contract's order, the stamp last; compared as sent.
  std::vector<std::string> sent;
  for (const auto& f : frames) {
    const std::string stamp = "\"elapsed_ms\":" + data(f)["elapsed_ms"].dump();
    std::string text = f;
    text.replace(text.find(stamp), stamp.size(), "\"elapsed_ms\":*");
    sent.push_back(text);
  }
  EXPECT_EQ(sent,
            (std::vector<std::string>{
                "event: step\ndata: {\"step_id\":\"os_temp\",\"status\":\"running\",\"detail\":\"\","
                "\"elapsed_ms\":*}\n\n",
                "event: log\ndata: {\"line\":\"Scanning x\",\"level\":\"cmd\",\"elapsed_ms\":*}\n\n",
                "event: metric\ndata: {\"key\":\"freed_mb\",\"label\":\"Freed\",\"value\":\"12.00 MB (3 "
                "files)\",\"elapsed_ms\":*}\n\n"}));
}

// Every announcement in the seven tags the UI and the assistant send.
TEST(Announcements, GoldenForEveryOperationAndTag) {
  const std::vector<std::string> tags = {"zh", "zh-TW", "en", "en-US", "ja", "ru", ""};
  const std::vector<std::string> ops = {
      "clean_pc_cache",   "inspect_pc_health",      "manage_mcp_servers",   "heal_network_proxy",
      "install_ai_app",   "upgrade_optimize_tool",  "scan_ai_usage_report", "connect_claude_desktop",
      "configure_ai_app", "switch_provider_profile"};
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& op : ops) {
    for (const auto& tag : tags) {
      AnnouncementInput in;
      in.app_id = "zed";
      in.target_files = {"~/.config/zed/settings.json"};
      all[op + " [" + tag + "]"] = announcement(op, tag, in);
      if (op == "heal_network_proxy") {
        in.relay_text_mode = true;
        all[op + " relay [" + tag + "]"] = announcement(op, tag, in);
      }
    }
  }
  test::expect_golden("announcements.json", all.dump(2) + "\n");
  EXPECT_TRUE(announcement("nope", "en").is_null());
  // The parameters never change what the sync operations announce.
  EXPECT_EQ(announcement("configure_ai_app", "en")["steps"],
            announcement("switch_provider_profile", "en")["steps"]);
}

blueprints::Blueprint writer_of(std::size_t files) {
  blueprints::Blueprint bp;
  bp.id = "many";
  bp.kind = "app";
  for (std::size_t i = 0; i < files; ++i)
    bp.actions.push_back({blueprint::BlueprintActionKind{blueprint::WriteTemplateFile{
                              "${SANDBOX_CONFIG}/f" + std::to_string(i) + ".json", "{}"}},
                          std::nullopt});
  // A second write of the first file is not a new target.
  bp.actions.push_back(
      {blueprint::BlueprintActionKind{blueprint::WriteTemplateFile{"${SANDBOX_CONFIG}/f0.json", "{}"}},
       std::nullopt});
  return bp;
}

TEST(Announcements, InstallTargetsAreTheFirstSixOrNone) {
  test::TempDir dir;
  app_state::CoreContext core;
  core.sandbox_dir = dir.path() / "sandbox";
  core.scan_real_home = false;
  blueprints::VerifiedManifest m;
  m.apps.emplace("many", writer_of(8));
  m.apps.emplace("two", writer_of(2));
  const blueprints::ManifestRef loaded{std::cref(m)};

  const auto eight = install_target_files(core, loaded, "many");
  ASSERT_EQ(eight.files.size(), 6u);
  EXPECT_EQ(eight.files.front(), (dir.path() / "sandbox/config/f0.json").string());
  EXPECT_EQ(eight.files.back(), (dir.path() / "sandbox/config/f5.json").string());
  EXPECT_FALSE(eight.load_error);
  EXPECT_EQ(install_target_files(core, loaded, "two").files.size(), 2u);
  EXPECT_TRUE(install_target_files(core, loaded, "absent").files.empty());
  EXPECT_FALSE(install_target_files(core, loaded, "absent").load_error);

  const blueprints::ManifestRef failed = std::unexpected(std::string("signature mismatch"));
  const auto none = install_target_files(core, failed, "many");
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.load_error, "signature mismatch");
  // No verification is claimed for a catalogue that did not load.
  EXPECT_EQ(manifest_check_line("many", none),
            (std::pair<std::string, std::string>{"App catalogue could not be loaded: signature mismatch",
                                                 "error"}));
  EXPECT_EQ(manifest_check_line("many", eight),
            (std::pair<std::string, std::string>{"Verified Ed25519 manifest signature for blueprint 'many'",
                                                 "ok"}));
}

}  // namespace
}  // namespace tv4::pc_ops
