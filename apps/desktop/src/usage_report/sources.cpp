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

// Picks one transcript per task folder, folds its lines into one event per step, and appends those
// events once the transcript has been read. A spent budget ends reading early, but the steps
// gathered so far are still reported.
void scan_antigravity(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  const fs::path roots[] = {home / ".gemini" / "antigravity" / "brain",
                            home / ".gemini" / "antigravity-cli" / "brain",
                            home / ".gemini" / "antigravity-ide" / "brain"};
  bool any = false;
  for (const auto& root : roots) {
    for (const auto& task : list_dirs(root)) {
      // Leaves only the task loop. The remaining roots are still listed, but a spent budget stays
      // spent, so each stops at its first task.
      if (scan.budget.spent()) break;
      const fs::path logs = task / ".system_generated" / "logs";
      fs::path transcript = logs / "transcript_full.jsonl";
      if (!is_regular_file_nofollow(transcript)) {
        // The shorter name is tried only when the full transcript is not a regular file, so one
        // task never feeds both into the report. The age test below applies to whichever was
        // picked: an old full transcript skips the task.
        transcript = logs / "transcript.jsonl";
        if (!is_regular_file_nofollow(transcript)) continue;
      }
      if (older_than(transcript, scan.window.mtime_cutoff)) continue;
      const std::string session = lossy_name(task);
      // Lives outside the line callback so that a line without a model takes the last one named
      // before it in the same transcript. The placeholder stands until a line names one.
      std::string model = "(antigravity)";
      // Keyed by step so that a step written more than once counts once. Iteration follows the
      // keys as text, so "s10" comes before "s2".
      std::map<std::string, UsageEvent> steps;
      std::uint64_t unkeyed = 0;
      JsonLine json;
      std::string s_model, s_created;
      // All three token fields read below end in "_tokens", so this one substring lets lines
      // without usage be passed over before any JSON parsing.
      for_each_line(transcript, scan.budget, {"_tokens"}, {}, [&](std::string_view line) {
        Node root_value = json.parse(line);
        if (!root_value) return;
        std::uint64_t input = root_value["input_tokens"].tokens();
        std::uint64_t output = root_value["output_tokens"].tokens();
        std::uint64_t cache_read = root_value["cache_read_tokens"].tokens();
        if (input == 0 && output == 0 && cache_read == 0) return;
        // Runs before the date test on purpose of order: a line outside the window yields no
        // event, yet its model still carries over to later lines that name none.
        if (auto m = root_value["model"].text(s_model)) {
          auto trimmed = trim_space(*m);
          if (!trimmed.empty()) model = cut_chars(trimmed);
        }
        auto created = root_value["created_at"].text(s_created);
        if (!created) return;
        auto when = local_day_and_hour(*created);
        if (!when || !scan.window.contains(when->date)) return;
        auto step = root_value["step_index"].integer();
        // The prefixes keep the two kinds of key apart: step 1 becomes "s1", the first line
        // without a step index "a1". Unnumbered lines therefore never replace each other or a
        // numbered step.
        std::string key = step ? fmt::format("s{}", *step) : fmt::format("a{}", ++unkeyed);
        // The last usable line of a step wins and nothing is summed: step 7 logged with 100 output
        // tokens and then with 250 leaves one event with 250.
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

// Both extensions keep one ui_messages.json per task folder in the same shape, so one loop serves
// them. They differ in folder, tool id and whether the input count needs correcting.
void scan_cline(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  std::vector<fs::path> storages;
  // A blank APPDATA would name a directory relative to wherever the program
  // happens to run; it is not a storage place.
  if (auto appdata = env_text("APPDATA"); appdata && !trim_space(*appdata).empty()) {
    storages.push_back(fs::path(*appdata) / "Code" / "User" / "globalStorage");
  }
  platform::Env env = platform::process_env();
  // The home passed to the scan replaces the one from the process environment, so the editor's
  // folder is looked up for the same home as the other sources.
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
        // The file is a single JSON array, not one record per line, so it is read and parsed
        // whole. No file age test is made here; the date of each message decides.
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
          // The message's text field is itself a JSON document stored as a string, hence the
          // second parse. Text that does not parse skips only this message.
          auto inner = json::parse(*inner_text);
          if (!inner) continue;
          const Value* in = &*inner;
          std::uint64_t tokens_in = tokens(member(in, "tokensIn"));
          std::uint64_t output = tokens(member(in, "tokensOut"));
          std::uint64_t cache_write = tokens(member(in, "cacheWrites"));
          std::uint64_t cache_read = tokens(member(in, "cacheReads"));
          // Cost is not looked at here: a record with a cost but no tokens gives no event.
          if (tokens_in == 0 && output == 0 && cache_write == 0 && cache_read == 0) continue;
          if (ext.adjust_input) {
            // Roo Code's input count includes the cached tokens.
            std::uint64_t cached = cache_write + cache_read;
            // The first test catches a sum that wrapped past 64 bits, the last keeps the
            // subtraction from going below zero. With 1000 in, 200 written and 300 read, 500
            // remain; with 400 in, the count stays 400.
            if (cached >= cache_write && cached >= 1 && cached <= tokens_in) tokens_in -= cached;
          }
          auto ts = integer(member(&el, "ts"));
          if (!ts) continue;
          auto when = epoch_day_and_hour(*ts);
          if (!when || !scan.window.contains(when->date)) continue;
          // The model sits on the outer message, not in the inner document; without one, the tool
          // id takes its place.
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
  // Events carry "cline" or "roo-code" as their tool id, but the source is listed once under this
  // name even when only Roo Code had usage.
  if (any) sources.emplace_back("cline");
}

void scan_grok(Scan& scan, std::vector<std::string>& sources) {
  fs::path root = fs::path(*scan.home) / ".grok";
  // GROK_HOME replaces the whole .grok folder, not the home above it; a blank value is ignored.
  if (auto grok_home = env_text("GROK_HOME"); grok_home && !trim_space(*grok_home).empty()) root = *grok_home;
  auto files = source_files(scan, "grok", {root / "sessions"}, "json", 4);
  bool any = false;
  for (const auto& file : files) {
    // The walk selects by extension only, so other JSON files arrive here too and are dropped by
    // name before being opened.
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
      // The member names are the model names, so one turn gives one event for each model with
      // usage, all sharing the turn's end time.
      for (const json::Member& m : models->members()) {
        std::uint64_t input = tokens(member(&m.value, "inputTokens"));
        std::uint64_t cached = tokens(member(&m.value, "cachedReadTokens"));
        std::uint64_t creation = tokens(member(&m.value, "cacheCreationTokens"));
        std::uint64_t output = tokens(member(&m.value, "outputTokens"));
        if (input == 0 && cached == 0 && creation == 0 && output == 0) continue;
        // The date is copied, not moved, because the turn's next model needs it again. Input is
        // stored without the cached reads: 1000 with 400 cached gives 600, and a cached count
        // above the input gives 0 instead of wrapping.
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

// Works in two stages: files are parsed in parallel into per-file lists, then one thread merges
// the lists and drops repeated identities. Deduplication waits for the merge so that its outcome
// does not depend on which thread finishes first.
void scan_workbuddy(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  auto files = source_files(scan, "workbuddy",
                            {home / ".workbuddy-ai" / "projects", home / ".workbuddy" / "projects",
                             home / ".codebuddy" / "projects"},
                            "jsonl", 5);
  // A line's identity, and its event when it has one.
  struct Line {
    // Empty when the line has no textual id; such lines are never treated as duplicates.
    std::string id;
    std::optional<UsageEvent> event;
  };
  // Runs on several threads at once, so the output, the tape and the scratch strings are local to
  // each call. Files not reached before the budget ran out leave an empty list.
  auto per_file = map_files<std::vector<Line>>(files, scan.workers, scan.budget, [&](const fs::path& file) {
    std::vector<Line> out;
    const std::string session = file_stem(file).value_or("workbuddy");
    JsonLine json;
    std::string s_id, s_ts, s_model;
    for_each_line(file, scan.budget, {}, {"rawUsage", "inputTokens"}, [&](std::string_view line) {
      Node root = json.parse(line);
      if (!root) return;
      // Added before the usage is examined, so the early returns below leave an entry with an
      // identity and no event.
      Line& l = out.emplace_back();
      auto id = root["messageId"].text(s_id);
      if (!id) id = root["id"].text(s_id);
      if (id) l.id = std::string(*id);
      std::uint64_t input = 0, output = 0, cache_read = 0;
      if (Node raw = root.at("/providerData/rawUsage")) {
        std::uint64_t prompt = raw["prompt_tokens"].tokens();
        Node hit = raw["prompt_cache_hit_tokens"];
        // Presence decides, not value: a hit count of 0 is used as it is, and the nested field is
        // read only when the first one is missing.
        std::uint64_t cached = (hit ? hit : raw.at("/prompt_tokens_details/cached_tokens")).tokens();
        output = raw["completion_tokens"].tokens();
        // Once rawUsage exists, the other usage shape is not consulted, even when all the raw
        // counts are zero.
        if (prompt == 0 && cached == 0 && output == 0) return;
        input = prompt > cached ? prompt - cached : 0;
        cache_read = cached;
      } else if (Node usage = root.at("/providerData/usage")) {
        input = usage["inputTokens"].tokens();
        output = usage["outputTokens"].tokens();
        if (input == 0 && output == 0) return;
      } else {
        return;
      }
      std::optional<DayAndHour> when;
      Node ts = root["timestamp"];
      // A string is read as a date-time and an integer as epoch time. A string that does not parse
      // is not retried as a number; the line then keeps its identity but gets no event.
      if (auto t = ts.text(s_ts)) {
        when = local_day_and_hour(*t);
      } else if (auto n = ts.integer()) {
        when = epoch_day_and_hour(*n);
      }
      if (!when || !scan.window.contains(when->date)) return;
      auto model = root.at("/providerData/model").text(s_model);
      if (!model) model = root["model"].text(s_model);
      l.event = UsageEvent{.date = std::move(when->date),
                           .hour = when->hour,
                           .tool_id = "workbuddy",
                           .model = cut_chars(model ? *model : std::string_view("(workbuddy)")),
                           .session = session,
                           .input_tokens = input,
                           .output_tokens = output,
                           .cache_read_tokens = cache_read};
    });
    return out;
  });
  // The identity counts as seen before the usage and time tests.
  std::unordered_set<std::string> seen;
  bool any = false;
  for (auto& lines : per_file) {
    for (auto& l : lines) {
      // The first line with an identity claims it even without an event, so a later line with the
      // same id is dropped although it has usage. Files come newest first, so the newest file's
      // copy takes precedence.
      if (!l.id.empty() && !seen.insert(std::move(l.id)).second) continue;
      if (!l.event) continue;
      scan.events.push_back(std::move(*l.event));
      any = true;
    }
  }
  if (any) sources.emplace_back("workbuddy");
}

}  // namespace tv4::usage_report::detail
