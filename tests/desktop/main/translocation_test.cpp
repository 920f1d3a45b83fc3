#include "main/translocation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/log.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tv4::main::TranslocationDecision;
using tv4::main::TranslocationFacts;
using tv4::main::TranslocationOutcome;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;
using Kind = TranslocationDecision::Kind;

constexpr std::uint64_t kNow = 1'800'000'000;

TEST(Translocation, PathHelpers) {
  using tv4::main::data_volume_form;
  using tv4::main::is_translocated_path;
  EXPECT_TRUE(is_translocated_path("/private/var/folders/x/AppTranslocation/ABC/d/X.app"));
  EXPECT_FALSE(is_translocated_path("/private/var/AppTranslocationX/X.app"));
  EXPECT_FALSE(is_translocated_path("/private/var/apptranslocation/X.app"));

  EXPECT_EQ(data_volume_form("/System/Volumes/Data/Applications/X.app"), "/Applications/X.app");
  EXPECT_EQ(data_volume_form("/System/Volumes/Data/Users/u/Applications"), "/Users/u/Applications");
  EXPECT_EQ(data_volume_form("/System/Volumes/Data"), "/System/Volumes/Data");
  EXPECT_EQ(data_volume_form("/System/Volumes/Data/"), "/System/Volumes/Data/");
  EXPECT_EQ(data_volume_form("/System/Volumes/DataX/a"), "/System/Volumes/DataX/a");
  EXPECT_EQ(data_volume_form("System/Volumes/Data/a"), "System/Volumes/Data/a");
}

TEST(Translocation, MarkerRecency) {
  using tv4::main::marker_is_recent;
  struct Case {
    std::string text;
    bool recent;
  } cases[] = {
      {std::to_string(kNow), true},
      {" " + std::to_string(kNow) + "\n", true},
      {std::to_string(kNow - 59), true},
      {std::to_string(kNow - 60), false},
      {std::to_string(kNow + 60), true},
      {std::to_string(kNow + 61), false},
      {"", false},
      {"soon", false},
      {"-1", false},
      {"18446744073709551615", false},
      {"18446744073709551616", false},
      {std::string(24, '0') + std::to_string(kNow), true},
      {"+" + std::to_string(kNow), true},
      {"0x10", false},
  };
  for (const auto& c : cases) EXPECT_EQ(marker_is_recent(c.text, kNow), c.recent) << c.text;
  EXPECT_TRUE(marker_is_recent("0", 30));  // a clock near the epoch
}

TEST(Translocation, Decisions) {
  const uid_t me = 501;
  const auto facts = [&](std::optional<std::string> r) {
    return TranslocationFacts{.real_path = std::move(r),
                              .metadata_ok = true,
                              .owner = me,
                              .home = "/Users/u",
                              .real_uid = me,
                              .marker_recent = false};
  };
  const TranslocationDecision unusable{Kind::Refused, "original bundle path is not usable", ""};
  const TranslocationDecision elsewhere{Kind::Refused,
                                        "original bundle is not in /Applications or ~/Applications", ""};
  struct Case {
    TranslocationFacts facts;
    TranslocationDecision want;
  } cases[] = {
      {facts("/Applications/X.app"), {Kind::Relaunch, "", "/Applications/X.app"}},
      {facts("/Applications/Tools/X.app"), {Kind::Relaunch, "", "/Applications/Tools/X.app"}},
      {facts("/Users/u/Applications/X.app"), {Kind::Relaunch, "", "/Users/u/Applications/X.app"}},
      {facts(std::nullopt), {Kind::Refused, "original bundle path unavailable", ""}},
      {facts(""), unusable},
      {facts("Applications/X.app"), unusable},
      {facts("/Applications/AppTranslocation/X.app"), unusable},
      {facts("/Applications/./X.app"), unusable},
      {facts("/Applications/../tmp/X.app"), unusable},
      {facts("/Applications/X"), unusable},
      {facts("/Applications/X.App"), unusable},
      {facts("/Applications/.app"), unusable},
      {facts("/Users/u/Downloads/X.app"), elsewhere},
      {facts("/Users/other/Applications/X.app"), elsewhere},
      {facts("/ApplicationsX/X.app"), elsewhere},
      {facts("/Users/u/ApplicationsX.app"), elsewhere},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tv4::main::decide_translocation(c.facts), c.want) << *c.facts.real_path;

  auto f = facts("/Applications/X.app");
  f.marker_recent = true;
  EXPECT_EQ(tv4::main::decide_translocation(f).kind, Kind::StillTranslocated);
  f = facts("/Applications/X.app");
  f.owner = 0;
  EXPECT_EQ(tv4::main::decide_translocation(f).reason, "original bundle is not owned by this user");
  f = facts("/Applications/X.app");
  f.metadata_ok = false;
  EXPECT_EQ(tv4::main::decide_translocation(f).reason, "original bundle is not owned by this user");
  f = facts("/Users/u/Applications/X.app");
  f.home = "/System/Volumes/Data/Users/u";
  EXPECT_EQ(tv4::main::decide_translocation(f).kind, Kind::Relaunch);
  f.home = "";
  EXPECT_EQ(tv4::main::decide_translocation(f), elsewhere);
}

// A platform whose bundle sits in a translocated mirror and whose original
// lives in a temporary home, with recording stand-ins for xattr and open.
class FakePlatform final : public tv4::main::TranslocationPlatform {
 public:
  explicit FakePlatform(const fs::path& root) : root_(root) {}
  std::optional<fs::path> exe;
  std::optional<std::string> original;
  mutable std::vector<fs::path> bundles_asked;

  std::optional<fs::path> executable_path() const override { return exe; }
  std::optional<std::string> original_bundle_path(const fs::path& bundle) const override {
    bundles_asked.push_back(bundle);
    return original;
  }
  fs::path xattr_program() const override { return root_ / "bin/xattr"; }
  fs::path open_program() const override { return root_ / "bin/open"; }
  std::string home() const override { return (root_ / "home").string(); }
  uid_t real_uid() const override { return ::getuid(); }
  std::uint64_t now_seconds() const override { return kNow; }

 private:
  fs::path root_;
};

struct Relaunch : ::testing::Test {
  TempDir t;
  FakePlatform platform{t.path()};
  fs::path data = t / "data";
  fs::path bundle = t / "home/Applications/Tolvane.app";
  fs::path marker = t / "data/translocation-relaunch.marker";

  void SetUp() override {
    fs::create_directories(bundle);
    platform.exe = "/private/var/folders/zz/T/AppTranslocation/1F2E/d/Tolvane.app/Contents/MacOS/tolvane";
    platform.original = "/System/Volumes/Data" + bundle.string();
    write_fake("xattr", "[ \"$1\" = -dr ] || echo com.apple.FinderInfo\n");
    write_fake("open", "exit 0\n");
  }
  // Each fake appends its name and arguments, one per line, to calls.log.
  void write_fake(const std::string& name, const std::string& tail) {
    const auto path = t / ("bin/" + name);
    write_file(path, "#!/bin/sh\n{ echo '" + name +
                         "'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                         (t / "calls.log").string() + "'\n" + tail);
    fs::permissions(path, fs::perms::owner_all);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(t / "calls.log") ? read_file(t / "calls.log") : "");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::pair<TranslocationOutcome, std::string> handle(std::vector<std::string> args = {}) {
    ::testing::internal::CaptureStderr();
    const auto outcome = tv4::main::handle_app_translocation(data, args, platform);
    return {outcome, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(Relaunch, ClearsQuarantineWritesMarkerAndReopensWithArguments) {
  const auto [outcome, err] = handle({"--port=9000", "--lang=ru", "two words"});
  EXPECT_EQ(outcome, TranslocationOutcome::Relaunched);
  const std::string p = bundle.string();
  EXPECT_EQ(platform.bundles_asked,
            std::vector<fs::path>{"/private/var/folders/zz/T/AppTranslocation/1F2E/d/Tolvane.app"});
  EXPECT_THAT(calls(), ::testing::ElementsAre("xattr", "-dr", "com.apple.quarantine", p, "xattr", p, "open",
                                              "-n", p, "--args", "--port=9000", "--lang=ru", "two words"));
  EXPECT_EQ(read_file(marker), std::to_string(kNow));
  EXPECT_EQ(err, "[Tolvane] App Translocation: relaunched from " + p + "\n");
}

TEST_F(Relaunch, NoArgumentsMeansNoArgsSeparator) {
  EXPECT_EQ(handle().first, TranslocationOutcome::Relaunched);
  EXPECT_THAT(calls(), ::testing::ElementsAre("xattr", "-dr", "com.apple.quarantine", bundle.string(),
                                              "xattr", bundle.string(), "open", "-n", bundle.string()));
}

TEST_F(Relaunch, NotTranslocatedRemovesLeftoverMarkerSilently) {
  platform.exe = bundle / "Contents/MacOS/tolvane";
  write_file(marker, std::to_string(kNow));
  const auto [outcome, err] = handle({"--x"});
  EXPECT_EQ(outcome, TranslocationOutcome::Continue);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(platform.bundles_asked.empty());

  platform.exe.reset();  // no executable path: nothing at all happens
  write_file(marker, "1");
  EXPECT_EQ(handle(), (std::pair{TranslocationOutcome::Continue, std::string()}));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Relaunch, RecentMarkerOnlyWarns) {
  write_file(marker, std::to_string(kNow - 10));
  const auto [outcome, err] = handle();
  EXPECT_EQ(outcome, TranslocationOutcome::Continue);
  EXPECT_EQ(err, "[Tolvane] App Translocation: still translocated after relaunch; continuing\n");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(fs::exists(marker));

  write_file(marker, std::to_string(kNow - 600));  // an old marker no longer blocks
  EXPECT_EQ(handle().first, TranslocationOutcome::Relaunched);
}

TEST_F(Relaunch, RefusedLocationsNameTheReason) {
  const std::string from = "[Tolvane] App Translocation: running from " + platform.exe->string() + " (";
  platform.original = (t / "home/Downloads/Tolvane.app").string();
  fs::create_directories(*platform.original);
  EXPECT_EQ(handle().second, from + "original bundle is not in /Applications or ~/Applications)\n");

  platform.original = (t / "home/Applications/Missing.app").string();
  EXPECT_EQ(handle().second, from + "original bundle is not owned by this user)\n");

  platform.original.reset();
  EXPECT_EQ(handle().second, from + "original bundle path unavailable)\n");

  // A layout that is not a bundle never reaches the system's lookup.
  platform.bundles_asked.clear();
  platform.exe = "/private/var/AppTranslocation/x/Tolvane.app/Contents/bin/tolvane";
  EXPECT_EQ(handle().second, "[Tolvane] App Translocation: running from " + platform.exe->string() +
                                 " (original bundle path unavailable)\n");
  EXPECT_TRUE(platform.bundles_asked.empty());
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Relaunch, QuarantineThatStaysStopsTheRelaunch) {
  write_fake("xattr", "[ \"$1\" = -dr ] || echo com.apple.quarantine\n");
  auto [outcome, err] = handle();
  EXPECT_EQ(outcome, TranslocationOutcome::Continue);
  EXPECT_EQ(err, "[Tolvane] App Translocation: quarantine still set on " + bundle.string() +
                     "; continuing translocated\n");
  EXPECT_FALSE(fs::exists(marker));

  write_fake("xattr", "exit 1\n");  // listing fails
  EXPECT_THAT(handle().second, ::testing::HasSubstr("quarantine still set"));
  fs::remove(t / "bin/xattr");  // no program at all
  EXPECT_THAT(handle().second, ::testing::HasSubstr("quarantine still set"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Relaunch, UnwritableMarkerStopsTheRelaunch) {
  write_file(data, "a file where the data directory should be");
  const auto [outcome, err] = handle();
  EXPECT_EQ(outcome, TranslocationOutcome::Continue);
  EXPECT_EQ(err, "[Tolvane] App Translocation: cannot write the relaunch marker; continuing translocated\n");
  EXPECT_THAT(calls(), ::testing::Not(::testing::Contains("open")));
}

TEST_F(Relaunch, FailedOpenRemovesTheMarker) {
  write_fake("open", "exit 3\n");
  const auto [outcome, err] = handle();
  EXPECT_EQ(outcome, TranslocationOutcome::Continue);
  EXPECT_EQ(err, "[Tolvane] App Translocation: open -n " + bundle.string() + " failed; continuing\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(LogWarning, PrefixedLineOnStandardError) {
  ::testing::internal::CaptureStderr();
  tv4::app::log_warning("warning: failed to save x: y");
  tv4::app::log_warning(std::string_view("nul\0inside", 10));  // still printed, only kept out of syslog
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tolvane] warning: failed to save x: y\n[Tolvane] " + std::string("nul\0inside", 10) + "\n");
}

}  // namespace
