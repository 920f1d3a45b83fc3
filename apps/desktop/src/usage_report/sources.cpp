// The log sources that keep their usage in shapes of their own: Antigravity's
// task transcripts, the UI message arrays of Cline and Roo Code, Grok CLI's
// usage files and WorkBuddy's provider usage lines.

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "platform/locations.hpp"
#include "usage_report/scan_internal.hpp"

namespace tv4::usage_report::detail {

namespace fs = std::filesystem;
using json::Value;

void scan_antigravity(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  const fs::path roots[] = {home / ".gemini" / "antigravity" / "brain",
                            home / ".gemini" / "antigravity-cli" / "brain",
                            home / ".gemini" / "antigravity-ide" / "brain"};
  bool any = false;
  for (const auto& root : roots) {
    for (const auto& task : list_dirs(root)) {
      if (scan.budget.spent()) break;
      const fs::path logs = task / ".system_generated" / "logs";
      fs::path transcript = logs / "transcript_full.jsonl";
      if (!is_regular_file_nofollow(transcript)) {
        transcript = logs / "transcript.jsonl";
        if (!is_regular_file_nofollow(transcript)) continue;
      }
      if (older_than(transcript, scan.window.mtime_cutoff)) continue;
      const std::string session = lossy_name(task);
      std::string model = "(antigravity)";
      std::map<std::string, UsageEvent> steps;
      std::uint64_t unkeyed = 0;
      for_each_line(transcript, scan.budget, {"_tokens"}, {}, [&](std::string_view line) {
        auto doc = json::parse(line);
        if (!doc) return;
        const Value* root_value = &*doc;
        std::uint64_t input = tokens(member(root_value, "input_tokens"));
        std::uint64_t output = tokens(member(root_value, "output_tokens"));
        std::uint64_t cache_read = tokens(member(root_value, "cache_read_tokens"));
        if (input == 0 && output == 0 && cache_read == 0) return;
        if (const std::string* m = text(member(root_value, "model"))) {
          auto trimmed = trim_space(*m);
          if (!trimmed.empty()) model = cut_chars(trimmed);
        }
        const std::string* created = text(member(root_value, "created_at"));
        if (created == nullptr) return;
        auto when = local_day_and_hour(*created);
        if (!when || !scan.window.contains(when->date)) return;
        auto step = integer(member(root_value, "step_index"));
        std::string key = step ? fmt::format("s{}", *step) : fmt::format("a{}", ++unkeyed);
        steps.insert_or_assign(std::move(key), UsageEvent{.date = std::move(when->date),
                                                          .hour = when->hour,
                                                          .tool_id = "antigravity",
                                                          .model = model,
                                                          .session = session,
                                                          .input_tokens = input,
                                                          .output_tokens = output,
                                                          .cache_read_tokens = cache_read});
      });
      for (auto& [key, ev] : steps) scan.events.push_back(std::move(ev));
      any = any || !steps.empty();
    }
  }
  if (any) sources.emplace_back("antigravity");
}

void scan_cline(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  std::vector<fs::path> storages;
  // A blank APPDATA would name a directory relative to wherever the program
  // happens to run; it is not a storage place.
  if (auto appdata = env_text("APPDATA"); appdata && !trim_space(*appdata).empty()) {
    storages.push_back(fs::path(*appdata) / "Code" / "User" / "globalStorage");
  }
  platform::Env env = platform::process_env();
  env.home = home;
  storages.push_back(platform::vscode_user_dir(env) / "globalStorage");
  struct Extension {
    const char* dir;
    std::string_view tool_id;
    bool adjust_input;
  };
  constexpr Extension extensions[] = {{"saoudrizwan.claude-dev", "cline", false},
                                      {"rooveterinaryinc.roo-cline", "roo-code", true}};
  bool any = false;
  for (const auto& storage : storages) {
    for (const auto& ext : extensions) {
      for (const auto& task : list_dirs(storage / ext.dir / "tasks")) {
        if (scan.budget.spent()) break;
        auto bytes = read_whole_file(task / "ui_messages.json");
        if (!bytes) continue;
        auto doc = json::parse(*bytes);
        if (!doc || !doc->is_array()) continue;
        const std::string session = lossy_name(task);
        for (const Value& el : doc->items()) {
          const std::string* type = text(member(&el, "type"));
          if (type == nullptr || *type != "say") continue;
          const std::string* say = text(member(&el, "say"));
          if (say == nullptr ||
              (*say != "api_req_started" && *say != "deleted_api_reqs" && *say != "subagent_usage")) {
            continue;
          }
          const std::string* inner_text = text(member(&el, "text"));
          if (inner_text == nullptr) continue;
          auto inner = json::parse(*inner_text);
          if (!inner) continue;
          const Value* in = &*inner;
          std::uint64_t tokens_in = tokens(member(in, "tokensIn"));
          std::uint64_t output = tokens(member(in, "tokensOut"));
          std::uint64_t cache_write = tokens(member(in, "cacheWrites"));
          std::uint64_t cache_read = tokens(member(in, "cacheReads"));
          if (tokens_in == 0 && output == 0 && cache_write == 0 && cache_read == 0) continue;
          if (ext.adjust_input) {
            // Roo Code's input count includes the cached tokens.
            std::uint64_t cached = cache_write + cache_read;
            if (cached >= cache_write && cached >= 1 && cached <= tokens_in) tokens_in -= cached;
          }
          auto ts = integer(member(&el, "ts"));
          if (!ts) continue;
          auto when = epoch_day_and_hour(*ts);
          if (!when || !scan.window.contains(when->date)) continue;
          const std::string* model = text(at(&el, "/modelInfo/modelId"));
          scan.events.push_back(UsageEvent{.date = std::move(when->date),
                                           .hour = when->hour,
                                           .tool_id = ext.tool_id,
                                           .model = cut_chars(model != nullptr ? *model : ext.tool_id),
                                           .session = session,
                                           .input_tokens = tokens_in,
                                           .output_tokens = output,
                                           .cache_read_tokens = cache_read,
                                           .cache_creation_tokens = cache_write,
                                           .cost_usd = cost_of(member(in, "cost"))});
          any = true;
        }
      }
    }
  }
  if (any) sources.emplace_back("cline");
}

void scan_grok(Scan& scan, std::vector<std::string>& sources) {
  fs::path root = fs::path(*scan.home) / ".grok";
  if (auto grok_home = env_text("GROK_HOME"); grok_home && !trim_space(*grok_home).empty()) root = *grok_home;
  std::vector<fs::path> files;
  collect_files(root / "sessions", "json", 4, scan.window.mtime_cutoff, files);
  bool any = false;
  for (const auto& file : files) {
    if (file.filename() != "usage.json") continue;
    if (scan.budget.spent()) break;
    auto bytes = read_whole_file(file);
    if (!bytes) continue;
    auto doc = json::parse(*bytes);
    if (!doc) continue;
    const std::string* session_text = text(member(&*doc, "sessionId"));
    const std::string session = session_text != nullptr ? *session_text : "grok";
    const Value* turns = member(&*doc, "turns");
    if (turns == nullptr || !turns->is_array()) continue;
    for (const Value& turn : turns->items()) {
      const std::string* ended = text(member(&turn, "endedAt"));
      if (ended == nullptr) continue;
      auto when = local_day_and_hour(*ended);
      if (!when || !scan.window.contains(when->date)) continue;
      const Value* models = member(&turn, "modelUsage");
      if (models == nullptr || !models->is_object()) continue;
      for (const json::Member& m : models->members()) {
        std::uint64_t input = tokens(member(&m.value, "inputTokens"));
        std::uint64_t cached = tokens(member(&m.value, "cachedReadTokens"));
        std::uint64_t creation = tokens(member(&m.value, "cacheCreationTokens"));
        std::uint64_t output = tokens(member(&m.value, "outputTokens"));
        if (input == 0 && cached == 0 && creation == 0 && output == 0) continue;
        scan.events.push_back(UsageEvent{.date = when->date,
                                         .hour = when->hour,
                                         .tool_id = "grok",
                                         .model = cut_chars(m.name),
                                         .session = session,
                                         .input_tokens = input > cached ? input - cached : 0,
                                         .output_tokens = output,
                                         .cache_read_tokens = cached,
                                         .cache_creation_tokens = creation});
        any = true;
      }
    }
  }
  if (any) sources.emplace_back("grok");
}

void scan_workbuddy(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  std::vector<fs::path> files;
  for (const auto& root : {home / ".workbuddy-ai" / "projects", home / ".workbuddy" / "projects",
                           home / ".codebuddy" / "projects"}) {
    collect_files(root, "jsonl", 5, scan.window.mtime_cutoff, files);
  }
  std::unordered_set<std::string> seen;
  bool any = false;
  for (const auto& file : files) {
    if (scan.budget.spent()) break;
    const std::string session = file_stem(file).value_or("workbuddy");
    for_each_line(file, scan.budget, {}, {"rawUsage", "inputTokens"}, [&](std::string_view line) {
      auto doc = json::parse(line);
      if (!doc) return;
      const Value* root = &*doc;
      // The identity counts as seen before the usage and time tests.
      const std::string* id = text(member(root, "messageId"));
      if (id == nullptr) id = text(member(root, "id"));
      if (id != nullptr && !id->empty() && !seen.insert(*id).second) return;
      std::uint64_t input = 0, output = 0, cache_read = 0;
      if (const Value* raw = at(root, "/providerData/rawUsage")) {
        std::uint64_t prompt = tokens(member(raw, "prompt_tokens"));
        const Value* hit = member(raw, "prompt_cache_hit_tokens");
        std::uint64_t cached = tokens(hit != nullptr ? hit : at(raw, "/prompt_tokens_details/cached_tokens"));
        output = tokens(member(raw, "completion_tokens"));
        if (prompt == 0 && cached == 0 && output == 0) return;
        input = prompt > cached ? prompt - cached : 0;
        cache_read = cached;
      } else if (const Value* usage = at(root, "/providerData/usage")) {
        input = tokens(member(usage, "inputTokens"));
        output = tokens(member(usage, "outputTokens"));
        if (input == 0 && output == 0) return;
      } else {
        return;
      }
      std::optional<DayAndHour> when;
      const Value* ts = member(root, "timestamp");
      if (const std::string* s = text(ts)) {
        when = local_day_and_hour(*s);
      } else if (auto n = integer(ts)) {
        when = epoch_day_and_hour(*n);
      }
      if (!when || !scan.window.contains(when->date)) return;
      const std::string* model = text(at(root, "/providerData/model"));
      if (model == nullptr) model = text(member(root, "model"));
      scan.events.push_back(UsageEvent{.date = std::move(when->date),
                                       .hour = when->hour,
                                       .tool_id = "workbuddy",
                                       .model = cut_chars(model != nullptr ? *model : "(workbuddy)"),
                                       .session = session,
                                       .input_tokens = input,
                                       .output_tokens = output,
                                       .cache_read_tokens = cache_read});
      any = true;
    });
  }
  if (any) sources.emplace_back("workbuddy");
}

}  // namespace tv4::usage_report::detail
