// 20 path edits with patch_json's text step on a generated 2 MB
// ~/.claude.json-like file, against 21 plain nlohmann parses of the same text
// (one per edit plus the final check, the floor of any parse-per-edit editor).
// With TV4_JSON_BENCH_FIXTURE=<dir> it also writes the text, the edits and its
// result there for bench/json/run.sh, which times jsonc-parser on them.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config_editor/json_patch.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tv4::config_editor::PatchEntry;

// The slashes in the name make pointer() escape it: project 0 becomes
// /Users/dev/code/project-1000, and ~1Users~1dev~1code~1project-1000 inside a JSON Pointer.
std::string project_name(int i) { return "/Users/dev/code/project-" + std::to_string(1000 + i); }

// ordered_json keeps the keys in the order written here instead of sorting them. The numbers vary
// with i, so neighbours differ: project 3 has trust accepted, count 3 and cost 0.375; project 4
// has false, 4 and 0.5. The quotes around "tests" put escaped quotes into the dumped text.
ordered_json project(int i) {
  ordered_json history = ordered_json::array();
  for (int h = 0; h < 12; ++h) {
    history.push_back({{"display", "refactor module " + std::to_string(h) + " of project " +
                                       std::to_string(i) + " and keep \"tests\" green"},
                       {"pastedContents", ordered_json::object()}});
  }
  return {
      {"allowedTools", {"Bash(npm test)", "Read(src/**)"}},
      {"history", history},
      {"mcpContextUris", ordered_json::array()},
      {"mcpServers",
       {{"filesystem",
         {{"type", "stdio"},
          {"command", "npx"},
          {"args", {"-y", "@modelcontextprotocol/server-filesystem", "."}}}}}},
      {"enabledMcpjsonServers", ordered_json::array()},
      {"disabledMcpjsonServers", ordered_json::array()},
      {"hasTrustDialogAccepted", i % 3 == 0},
      {"projectOnboardingSeenCount", i % 5},
      {"hasClaudeMdExternalIncludesApproved", false},
      {"lastCost", 0.125 * i},
      {"lastAPIDuration", 1000 + i},
      {"lastDuration", 90000 + 7 * i},
      {"lastTotalInputTokens", 12000 + i},
      {"lastTotalOutputTokens", 800 + i},
      {"lastSessionId", "5f0c" + std::to_string(100000 + i) + "-aa11-4b2c-9d3e-0123456789ab"},
  };
}

// The same edits are kept in two forms, in the same order: `edits` with raw path segments for the
// export, `entries` with escaped pointers for the patcher. An empty optional means removal, which
// is not the same as setting a JSON null.
struct Fixture {
  std::string text;
  std::vector<std::pair<std::vector<std::string>, std::optional<json>>> edits;  // segments, value or removal
  std::vector<PatchEntry> entries;
};

std::string pointer(const std::vector<std::string>& segments) {
  std::string out;
  for (std::string s : segments) {
    // The tilde has to be escaped before the slash, or the ~1 made from a slash would turn into
    // ~01. Stepping by 2 skips the pair just written, whose own tilde would otherwise be found
    // again without end. "a/b~c" becomes "a/b~0c", then "a~1b~0c".
    for (std::size_t at = 0; (at = s.find('~', at)) != std::string::npos; at += 2) s.replace(at, 1, "~0");
    for (std::size_t at = 0; (at = s.find('/', at)) != std::string::npos; at += 2) s.replace(at, 1, "~1");
    out += "/" + s;
  }
  return out;
}

// Built on the first call and then shared, so the benchmarks and the export work on identical text
// and edits.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    ordered_json doc = {
        {"numStartups", 184},
        {"installMethod", "npm"},
        {"autoUpdates", true},
        {"tipsHistory", {{"ide-hotkey", 3}, {"memory-command", 12}}},
        {"userID", "0f6c9a7e4b1d2c3e5f60718293a4b5c6d7e8f9011223344556677889900aabbc"},
        {"projects", ordered_json::object()},
    };
    int n = 0;
    // Each check dumps the whole document, so projects are added 50 at a time to keep the dumps
    // few. n ends as the number of projects, a multiple of 50.
    while (doc.dump(2).size() < 2 * 1024 * 1024) {
      for (int k = 0; k < 50; ++k, ++n) doc["projects"][project_name(n)] = project(n);
    }
    // These two keys are added after the projects and so stand at the end of the text, where edits
    // to them lie behind the whole bulk.
    doc["oauthAccount"] = {{"accountUuid", "a1b2"}, {"emailAddress", "dev@example.com"}};
    doc["hasCompletedOnboarding"] = true;
    f.text = doc.dump(2);

    const json server = {
        {"command", "/Users/dev/.tv4/shims/tv4-mcp"}, {"args", {"--stdio"}}, {"env", json::object()}};
    // Spreads eight projects evenly from the first to the last, rounding down: with 700 projects,
    // p(1) is project 99 and p(7) is project 699.
    auto p = [&](int i) { return project_name(i * (n - 1) / 7); };
    // The 20 edits mix replacing, adding and removing, at the top level and deep down. Some are
    // edge cases: "env" and "newKey" have no parent object yet, "primaryApiKey" is removed though
    // absent, and project p(0) already has the value it is given. BM_NlohmannParse21 relies on the
    // count of 20.
    f.edits = {
        {{"numStartups"}, 185},
        {{"autoUpdates"}, false},
        {{"tipsHistory", "ide-hotkey"}, 4},
        {{"customApiKeyResponses"}, json{{"approved", {"abcd1234"}}, {"rejected", json::array()}}},
        {{"env", "ANTHROPIC_BASE_URL"}, "http://127.0.0.1:15790"},
        {{"projects", p(0), "hasTrustDialogAccepted"}, true},
        {{"projects", p(1), "mcpServers", "tv4"}, server},
        {{"projects", p(2), "allowedTools"}, json{"Bash(npm test)", "Bash(npm run lint)"}},
        {{"projects", p(3), "lastCost"}, std::nullopt},
        {{"projects", p(3), "mcpServers", "filesystem", "args"}, json{"-y", "server-fs", "/Users/dev"}},
        {{"projects", p(4), "history"}, json::array()},
        {{"projects", p(5), "projectOnboardingSeenCount"}, 9},
        {{"projects", p(6), "mcpServers", "filesystem"}, std::nullopt},
        {{"projects", p(7), "hasTrustDialogAccepted"}, false},
        {{"projects", p(7), "newKey", "nested"}, json{{"a", 1}, {"b", "two"}}},
        {{"oauthAccount", "emailAddress"}, "someone@example.org"},
        {{"oauthAccount", "organizationRole"}, "admin"},
        {{"primaryApiKey"}, std::nullopt},
        {{"installMethod"}, std::nullopt},
        {{"hasCompletedOnboarding"}, json{{"version", "1.0.51"}}},
    };
    for (const auto& [segments, value] : f.edits) f.entries.push_back({pointer(segments), value});
    return f;
  }();
  return f;
}

void BM_PatchJson20(benchmark::State& state) {
  // Fetched before the loop so that building the fixture is not timed. Each iteration starts again
  // from the unedited text.
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto r = tv4::config_editor::patch_json_text(f.text, f.entries);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// The same through the file: one read, the edits, one atomic write with a
// full flush.
void BM_PatchJson20File(benchmark::State& state) {
  const Fixture& f = fixture();
  const tv4::test::TempDir temp;
  const std::string templ = temp.path().string();
  const std::filesystem::path file = std::filesystem::path(templ) / "claude.json";
  for (auto _ : state) {
    state.PauseTiming();
    // patch_json changes the file, so the original text is put back each time with the clock
    // paused. The stream is a temporary: it is flushed and closed at the end of this statement,
    // before the file is read again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << f.text;
    state.ResumeTiming();
    auto r = tv4::config_editor::patch_json(file, f.entries);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}

void BM_NlohmannParse21(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // 21 is the number of edits plus one, written out by hand; it has to follow the length of the
    // edit list. Destroying each parsed tree is timed too.
    for (int i = 0; i < 21; ++i) {
      json j = json::parse(f.text);
      benchmark::DoNotOptimize(j);
    }
  }
}

BENCHMARK(BM_PatchJson20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatchJson20File)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NlohmannParse21)->Unit(benchmark::kMillisecond)->UseRealTime();
TV4_BENCH_RATIO("BM_PatchJson20/real_time", "BM_NlohmannParse21/real_time");
TV4_BENCH_RATIO("BM_PatchJson20File/real_time", "BM_NlohmannParse21/real_time");

// Fixture export for the jsonc-parser comparison.
const bool kExported = [] {
  // Runs while the program's globals are initialised, before main, so the export does not depend
  // on which benchmarks are selected. An unset or empty variable skips it.
  const char* dir = std::getenv("TV4_JSON_BENCH_FIXTURE");
  if (!dir || !*dir) return false;
  const Fixture& f = fixture();
  json edits = json::array();
  for (const auto& [segments, value] : f.edits) {
    json e = {{"path", segments}};
    // A removal has no "value" key at all: the reader sees {"path":["primaryApiKey"]} for one, and
    // {"path":["numStartups"],"value":185} for a change.
    if (value) e["value"] = *value;
    edits.push_back(e);
  }
  auto patched = tv4::config_editor::patch_json_text(f.text, f.entries);
  // Stops before the first file is written, so a failed patch leaves no partial export.
  if (!patched) std::abort();
  const std::filesystem::path d(dir);
  std::filesystem::create_directories(d);
  std::ofstream(d / "claude.json", std::ios::binary) << f.text;
  std::ofstream(d / "edits.json", std::ios::binary) << edits.dump(2);
  std::ofstream(d / "patched.json", std::ios::binary) << *patched;
  return true;
}();

}  // namespace
