#include <gtest/gtest.h>

#include <stdexcept>

#include "blueprints/npm_cache.hpp"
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

// The frame as sent, with its elapsed_ms stamp, checked on its own, written "*".
std::string unstamped(const std::string& frame) {
  const std::size_t nl = frame.find('\n');
  const nlohmann::ordered_json data = nlohmann::ordered_json::parse(frame.substr(nl + 7));
  EXPECT_TRUE(data["elapsed_ms"].is_number_unsigned()) << frame;
  const std::string stamp = R"("elapsed_ms":)" + data["elapsed_ms"].dump();
  std::string text = frame.substr(nl + 7);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t at = text.find(stamp);
  EXPECT_NE(at, std::string::npos) << frame;
  if (at != std::string::npos) text.replace(at, stamp.size(), R"("elapsed_ms":*)");
  return frame.substr(0, nl) + " " + text;
}

TEST(StepEvents, StepThenLogWithTheStatusLevel) {
  struct Case {
    blueprints::PlanStep step;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {{"install_pkg", "running", "install_npm_package", "npm install tool", "$ npm install tool"},
       {R"(event: step {"step_id":"install_pkg","status":"running","detail":"npm install tool","elapsed_ms":*})",
        R"(event: log {"line":"$ npm install tool","level":"cmd","elapsed_ms":*})"}},
      {{"write_config", "done", "patch_jsonc", "Patch", "patched"},
       {R"(event: step {"step_id":"write_config","status":"done","detail":"Patch","elapsed_ms":*})",
        R"(event: log {"line":"patched","level":"ok","elapsed_ms":*})"}},
      {{"verify_health", "skipped", "cli_path", "no PATH", "no PATH"},
       {R"(event: step {"step_id":"verify_health","status":"skipped","detail":"no PATH","elapsed_ms":*})",
        R"(event: log {"line":"no PATH","level":"warn","elapsed_ms":*})"}},
      {{"snapshot", "error", "backup_snapshot", "boom", "ERROR: boom"},
       {R"(event: step {"step_id":"snapshot","status":"error","detail":"boom","elapsed_ms":*})",
        R"(event: log {"line":"ERROR: boom","level":"error","elapsed_ms":*})"}},
      {{"verify_env", "error", "conflict_check", "Conflict", std::nullopt},
       {R"(event: step {"step_id":"verify_env","status":"error","detail":"Conflict","elapsed_ms":*})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.step_id + " " + c.step.status);
    auto [tx, rx] = http::body_channel();
    OpStreamContext e;
    e.frames = std::move(tx);
    emit_step_event(e, c.step);
    std::vector<std::string> got;
    for (const auto& f : drain(rx)) got.push_back(unstamped(f));
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(e.status_copy().at(c.step.step_id), c.step.status);
  }
}

TEST(StepEvents, ProgressLinesAreRunningStepsAndTheLatestStatusWins) {
  auto [tx, rx] = http::body_channel();
  OpStreamContext e;
  e.frames = std::move(tx);
  pc_ops::stream_running_step(e, "install_pkg", "install_npm_package", "added 1 package");
  emit_step_event(e, {"install_pkg", "done", "install_npm_package", "npm install tool", std::nullopt});
  std::vector<std::string> got;
  for (const auto& f : drain(rx)) got.push_back(unstamped(f));
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"(event: step {"step_id":"install_pkg","status":"running","detail":"added 1 package","elapsed_ms":*})",
          R"(event: log {"line":"added 1 package","level":"cmd","elapsed_ms":*})",
          R"(event: step {"step_id":"install_pkg","status":"done","detail":"npm install tool","elapsed_ms":*})"}));
  EXPECT_EQ(e.status_copy(), (std::map<std::string, std::string>{{"install_pkg", "done"}}));

  // A reader that went away loses the frames, not the run.
  { auto gone = std::move(rx); }
  emit_step_event(e, {"snapshot", "done", "backup_snapshot", "x", "y"});
  EXPECT_EQ(e.status_copy().at("snapshot"), "done");
}

TEST(StepEvents, ElapsedIsWholeMillisecondsAndNeverNegative) {
  const auto t0 = Clock::now();
  EXPECT_EQ(elapsed_ms(t0, t0), 0u);
  EXPECT_EQ(elapsed_ms(t0, t0 + std::chrono::nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(elapsed_ms(t0, t0 + std::chrono::milliseconds(2500)), 2500u);
  EXPECT_EQ(elapsed_ms(t0, t0 - std::chrono::seconds(1)), 0u);
}

TEST(NpmListingCache, InvalidationEmptiesTheSlotAndAnEscapedHolderIsReported) {
  {
    auto [held, poisoned] = blueprints::lock_npm_global_cache();
    held->listing = "tool@1.0.0";
  }
  blueprints::invalidate_npm_global_cache();
  {
    auto [held, poisoned] = blueprints::lock_npm_global_cache();
    EXPECT_FALSE(held->listing);
    EXPECT_FALSE(poisoned);
  }
  try {
    auto [held, poisoned] = blueprints::lock_npm_global_cache();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  auto [held, poisoned] = blueprints::lock_npm_global_cache();
  EXPECT_TRUE(poisoned);
  held->poisoned = false;  // other tests of this process start clean
}

}  // namespace
}  // namespace tv4::pc_ops
