/*
 * Edits the configuration file of one supported tool so that it uses a larger context window or
 * suitable cache and effort settings, and returns lines saying what changed or why nothing did.
 * apply_config_rules checks the tool id, resolves the path, reads the text and hands both to one
 * rule function. JSON rules parse the text to decide, collect patch entries and apply them to the
 * original text, while the TOML and YAML rules edit a list of lines and join it again. Writes go
 * through save_keeping_mode. No state is kept between calls, so a second run judges the file by
 * what the first one left in it.
 */
#include "tool_optimizer/tuning.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "config_editor/atomic_write.hpp"
#include "config_editor/json_patch.hpp"
#include "config_editor/read_text.hpp"
#include "text/text.hpp"
#include "tool_optimizer/detect.hpp"

namespace tv4::tool_optimizer {

namespace fs = std::filesystem;
using config_editor::PatchEntry;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Plain comparisons avoid std::isspace, which depends on the locale and is undefined for the
// negative char values that UTF-8 bytes can give.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's buffer, so it must not outlive that text. All-whitespace
// input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// The editors write through a fresh temporary file; the user's permission
// bits go back on afterwards.
std::expected<void, std::string> save_keeping_mode(const fs::path& path, std::string_view text) {
  struct stat st {};
  // The mode has to be read before the save, because the file at this path is then a new one with
  // its own bits. If stat fails, as for a file that does not exist yet, the bits given by the save
  // stay.
  const bool had = ::stat(path.c_str(), &st) == 0;
  if (auto r = config_editor::save_text(path, text); !r) return std::unexpected(r.error().message());
  // The mask drops the file type bits from st_mode and keeps the permission, setuid, setgid and
  // sticky bits.
  if (had) ::chmod(path.c_str(), st.st_mode & 07777);
  return {};
}

std::expected<std::string, std::string> patch_and_save(const fs::path& path, std::string_view text,
                                                       const std::vector<PatchEntry>& items) {
  // Patching the text rather than writing out a parsed tree lets the caller decide on one form and
  // edit the other. A failed patch returns before anything is written.
  auto patched = config_editor::patch_json_text(text, items);
  if (!patched) return std::unexpected(patched.error().message());
  if (auto r = save_keeping_mode(path, *patched); !r) return std::unexpected(r.error());
  return std::move(*patched);
}

// A strict JSON document: blank is an empty object, a non-object root is
// replaced by one (the text to patch is then "{}").
struct StrictDoc {
  // root and base belong together: decisions are made on root, patches go to base, and gemini_rule
  // uses offsets from root to cut a piece out of base. Changing one without the other breaks that.
  json::Value root;
  std::string base;
};

std::expected<StrictDoc, std::string> read_strict(const fs::path& path, const std::string& text) {
  if (is_blank(text)) return StrictDoc{json::Value{}, "{}\n"};
  auto v = json::parse_strict(text);
  // Malformed JSON is an error, unlike blank text or a non-object root, so a file with a typo is
  // reported and never overwritten with a fresh object.
  if (!v) return std::unexpected(fmt::format("Invalid JSON in {}: {}", path.string(), v.error().message()));
  if (!v->is_object()) return StrictDoc{json::Value{}, "{}\n"};
  return StrictDoc{std::move(*v), text};
}

// Returns nullptr alike for a parent that is no object, a missing member and a member of another
// type, so callers need one check before they descend.
const json::Value* object_member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(name);
  return m != nullptr && m->is_object() ? m : nullptr;
}

// Accepts a null obj so that the result of object_member can be passed straight in.
bool string_member_eq(const json::Value* obj, std::string_view name, std::string_view text) {
  if (obj == nullptr) return false;
  const json::Value* m = obj->find(name);
  return m != nullptr && m->is_string() && m->as_string() == text;
}

// Leaves the previous window empty, which tells the caller that no window was raised. claude_rule
// fills it only on the path that does raise one.
ConfigRulesResult lines_result(fs::path path, std::vector<std::string> lines) {
  return ConfigRulesResult{std::move(path), std::move(lines), std::nullopt};
}

std::expected<ConfigRulesResult, std::string> claude_rule(const fs::path& path, const std::string& text,
                                                          const std::optional<std::string>& endpoint) {
  // With an endpoint of the user's own, the rule returns before parsing, so even an invalid
  // settings file gives this line and no error.
  if (endpoint) {
    return lines_result(path,
                        {fmt::format("Claude Code uses its own API endpoint ({}): context window and model "
                                     "settings left unchanged",
                                     *endpoint)});
  }
  auto doc = read_strict(path, text);
  if (!doc) return std::unexpected(doc.error());
  const json::Value* env = object_member(doc->root, "env");
  // The opt-out is checked before any window is raised. When it holds, env is a real object, since
  // the flag was found inside it.
  if (claude_1m_disabled(doc->root)) {
    if (string_member_eq(env, "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "1000000")) {
      // Only this entry goes. The env object stays because it still holds the opt-out flag.
      const std::vector<PatchEntry> items = {PatchEntry::remove("/env/CLAUDE_CODE_AUTO_COMPACT_WINDOW")};
      if (auto r = patch_and_save(path, doc->base, items); !r) return std::unexpected(r.error());
      return lines_result(
          path, {"CLAUDE_CODE_DISABLE_1M_CONTEXT is set in settings.json (200K); window not raised",
                 "env.CLAUDE_CODE_AUTO_COMPACT_WINDOW removed (/autocompact works again; 200K kept)"});
    }
    return lines_result(path,
                        {"CLAUDE_CODE_DISABLE_1M_CONTEXT is set in settings.json (200K); nothing changed"});
  }
  ConfigRulesResult result{path, {}, std::nullopt};
  std::vector<PatchEntry> items;
  const json::Value* acw = doc->root.find("autoCompactWindow");
  // A window of 1,000,000 or more is kept, so a larger value set by the user is not lowered.
  if (acw != nullptr && acw->kind() == json::Kind::Unsigned && acw->as_unsigned() >= 1'000'000) {
    result.changes.push_back(fmt::format("autoCompactWindow already {}; unchanged", acw->as_unsigned()));
  } else {
    // 400,000 stands in as the earlier window when the key is missing or is not an unsigned
    // number. A stored 200000 instead gives previous_window 200000 and the text
    // "autoCompactWindow: 200000 -> 1,000,000".
    std::uint64_t earlier = 400'000;
    std::string earlier_text = "400,000 (default)";
    if (acw != nullptr && acw->kind() == json::Kind::Unsigned) {
      earlier = acw->as_unsigned();
      earlier_text = std::to_string(earlier);
    }
    result.previous_window = earlier;
    items.push_back(PatchEntry::set("/autoCompactWindow", 1'000'000));
    result.changes.push_back(
        fmt::format("autoCompactWindow: {} -> 1,000,000 (1M full context)", earlier_text));
  }
  if (env != nullptr) {
    std::size_t removed = 0;
    // Entries are removed only when they hold exactly these strings. An effort level of "low", for
    // example, is left alone.
    if (string_member_eq(env, "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "1000000")) {
      items.push_back(PatchEntry::remove("/env/CLAUDE_CODE_AUTO_COMPACT_WINDOW"));
      result.changes.push_back("env.CLAUDE_CODE_AUTO_COMPACT_WINDOW removed (/autocompact works again)");
      ++removed;
    }
    if (string_member_eq(env, "CLAUDE_CODE_EFFORT_LEVEL", "high")) {
      items.push_back(PatchEntry::remove("/env/CLAUDE_CODE_EFFORT_LEVEL"));
      result.changes.push_back("env.CLAUDE_CODE_EFFORT_LEVEL removed (/effort works again)");
      ++removed;
    }
    // Drops env itself when the removals would leave it empty. With just the two entries above,
    // removed is 2 and the member count is 2, so /env goes too; a third variable makes the count 3
    // and env stays. This entry must come last, since the earlier ones point inside env.
    if (removed > 0 && removed == env->members().size()) items.push_back(PatchEntry::remove("/env"));
  }
  // With the window already large enough and no matching env entries there is nothing to patch,
  // and the file is not rewritten.
  if (!items.empty()) {
    if (auto r = patch_and_save(path, doc->base, items); !r) return std::unexpected(r.error());
  }
  return result;
}

// The top-level line that sets `key`, as an index into `lines`.
std::optional<std::size_t> toml_root_key_line(const std::vector<std::string>& lines, std::size_t region,
                                              std::string_view key) {
  for (std::size_t i = 0; i < region; ++i) {
    std::string_view l = ltrim(lines[i]);
    if (l.starts_with('#') || !l.starts_with(key)) continue;
    // Requiring '=' right after the key and optional spaces keeps a longer key from matching:
    // "model_context_window_x = 1" is not a hit for "model_context_window".
    if (ltrim(l.substr(key.size())).starts_with('=')) return i;
  }
  return std::nullopt;
}

// Finds where the root table ends, which is the first line that opens with '[', or the line count
// if there is none. A key below that line belongs to another table, so root lookups and inserts
// must stay above it.
std::size_t toml_region_end(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (ltrim(lines[i]).starts_with('[')) return i;
  }
  return lines.size();
}

std::expected<ConfigRulesResult, std::string> codex_rule(const fs::path& path, const std::string& text,
                                                         const std::optional<std::string>& endpoint) {
  if (endpoint) {
    return lines_result(
        path, {fmt::format("Codex uses its own API endpoint ({}): context window and model settings "
                           "left unchanged",
                           *endpoint)});
  }
  // Each call takes the text from the one before, so the edits add up in out and reach the disk in
  // a single save. The compaction limit of 900000 is 90 percent of the window and so takes effect
  // before the window is full.
  std::string out = set_toml_root_key(text, "model_context_window", "1000000");
  out = set_toml_root_key(out, "model_auto_compact_token_limit", "900000");
  std::string effort_line = "model_reasoning_effort = \"high\"";
  {
    // A stronger setting the audit already calls fine is not lowered.
    const auto lines = owned_lines(out);
    // The lines are split from out and not from text, because the two edits above may have
    // inserted lines and shifted the index.
    const auto at = toml_root_key_line(lines, toml_region_end(lines), "model_reasoning_effort");
    bool xhigh = false;
    if (at) {
      std::string_view l = ltrim(lines[*at]);
      // The search for '=' cannot fail here, as toml_root_key_line returns only lines that have
      // one after the key. Testing just the start of the value lets a trailing comment follow
      // "xhigh".
      l = ltrim(l.substr(l.find('=') + 1));
      xhigh = l.starts_with("\"xhigh\"");
    }
    if (xhigh) {
      effort_line = "model_reasoning_effort already \"xhigh\"; unchanged";
    } else {
      out = set_toml_root_key(out, "model_reasoning_effort", "\"high\"");
    }
  }
  if (auto r = save_keeping_mode(path, out); !r) return std::unexpected(r.error());
  return lines_result(path, {"model_context_window = 1000000 (root TOML)",
                             "model_auto_compact_token_limit = 900000", effort_line});
}

std::expected<ConfigRulesResult, std::string> gemini_rule(const fs::path& path, const std::string& text) {
  auto doc = read_strict(path, text);
  if (!doc) return std::unexpected(doc.error());
  std::vector<PatchEntry> items;
  std::string threshold_line = "model.compressionThreshold: 0.50 -> 0.85 (+350K active context)";
  if (const json::Value* model = object_member(doc->root, "model")) {
    const json::Value* t = model->find("compressionThreshold");
    // Decides whether the user's threshold is already higher. 0.9 is kept and 0.5 is replaced by
    // 0.85. The unsigned case covers a whole number written without a decimal point: 1 is kept, 0
    // is replaced.
    const bool above = t != nullptr && t->is_number() &&
                       (t->kind() == json::Kind::Float      ? t->as_float() > 0.85
                        : t->kind() == json::Kind::Unsigned ? t->as_unsigned() >= 1
                                                            : false);
    if (above) {
      // Quotes the number from the source text, so 0.90 is reported as 0.90 and not in a
      // reformatted form.
      threshold_line = fmt::format("model.compressionThreshold already {}; unchanged",
                                   std::string_view(doc->base).substr(t->begin(), t->end() - t->begin()));
    } else {
      items.push_back(PatchEntry::set("/model/compressionThreshold", 0.85));
    }
  } else {
    // Without an object at this key there is no parent for the nested path, so the whole object is
    // set. The ui setting below follows the same pattern.
    items.push_back(PatchEntry::set("/model", nlohmann::json{{"compressionThreshold", 0.85}}));
  }
  if (object_member(doc->root, "ui") != nullptr) {
    items.push_back(PatchEntry::set("/ui/inlineThinkingMode", "full"));
  } else {
    items.push_back(PatchEntry::set("/ui", nlohmann::json{{"inlineThinkingMode", "full"}}));
  }
  if (auto r = patch_and_save(path, doc->base, items); !r) return std::unexpected(r.error());
  return lines_result(path, {threshold_line, "ui.inlineThinkingMode: off -> full"});
}

std::expected<ConfigRulesResult, std::string> opencode_rule(const fs::path& path, const std::string& text) {
  auto doc = json::parse_jsonc(text);
  // Text that does not parse counts as nothing to change and is reported as a normal result,
  // whereas the strict JSON rules return an error.
  if (!doc) return lines_result(path, {"no readable opencode.json; nothing to change"});
  const json::Value* compaction = object_member(*doc, "compaction");
  const auto names = compaction != nullptr ? legacy_compaction_keys(*compaction) : std::vector<std::string>{};
  if (names.empty())
    return lines_result(path, {"no compaction keys from an earlier Tolvane; nothing to change"});
  std::vector<PatchEntry> items;
  std::vector<std::string> lines;
  for (const auto& name : names) {
    std::string pointer = "/compaction/" + name;
    if (name == "keep.tokens") {
      const json::Value* keep = compaction->find("keep");
      // keep.tokens is a name for the report and not a path. If tokens is the only member of keep,
      // the whole keep object is removed so that no empty one remains; otherwise only tokens goes.
      // keep cannot be null here, because the name is listed only when that object exists.
      pointer = keep->members().size() == 1 ? "/compaction/keep" : "/compaction/keep/tokens";
    }
    items.push_back(PatchEntry::remove(pointer));
    lines.push_back(fmt::format("compaction.{} removed (left by an earlier Tolvane)", name));
  }
  if (auto r = patch_and_save(path, text, items); !r) return std::unexpected(r.error());
  // Reads the file back and applies the same test again, since a key that occurs twice may survive
  // the removal of one occurrence. Success is then not reported for a key that is still found.
  auto back = read_config_text(path);
  if (!back) return std::unexpected(back.error());
  if (auto again = json::parse_jsonc(*back)) {
    const json::Value* c = object_member(*again, "compaction");
    if (c != nullptr && !legacy_compaction_keys(*c).empty()) {
      return std::unexpected(fmt::format(
          "compaction in {} still needs changes (duplicate keys?); edit it by hand", path.string()));
    }
  }
  return lines_result(path, std::move(lines));
}

std::expected<ConfigRulesResult, std::string> openclaw_rule(const fs::path& path, const std::string& text) {
  // Text that does not parse also counts as not set, so such a file is left as it is.
  if (!openclaw_context_tokens_set(text)) {
    return lines_result(path, {"agents.defaults.contextTokens not set; nothing to do"});
  }
  const std::vector<PatchEntry> items = {PatchEntry::remove("/agents/defaults/contextTokens")};
  if (auto r = patch_and_save(path, text, items); !r) return std::unexpected(r.error());
  auto back = read_config_text(path);
  if (!back) return std::unexpected(back.error());
  if (openclaw_context_tokens_set(*back)) {
    return std::unexpected(
        fmt::format("agents.defaults.contextTokens is still set in {} (duplicate keys?); remove it by hand",
                    path.string()));
  }
  return lines_result(path,
                      {"agents.defaults.contextTokens removed (retired key that can stop the gateway from "
                       "starting)"});
}

// Puts the ending between the lines and once more after the last, so the text always closes with a
// line ending. Together with owned_lines, which adds no empty entry for a final newline, this does
// not grow the file on repeated runs.
std::string join_lines(const std::vector<std::string>& lines, std::string_view ending) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ending;
    out += lines[i];
  }
  push_line_ending(out, ending);
  return out;
}

std::expected<ConfigRulesResult, std::string> aider_rule(const fs::path& path, const std::string& text) {
  std::string out = text;
  std::vector<std::string> changes;
  if (aider_cache_prompts_on(text)) {
    changes.emplace_back("cache-prompts already true; unchanged");
  } else {
    auto lines = owned_lines(text);
    if (auto at = find_yaml_key_line(text, "cache-prompts")) {
      // The index is valid here because find_yaml_key_line splits the same text with the same
      // owned_lines.
      lines[at->index] = "cache-prompts: true";
    } else {
      lines.emplace_back("cache-prompts: true");
    }
    // One ending is used for the whole file, so a file that mixes both kinds comes out with CRLF
    // throughout.
    out = join_lines(lines, line_ending_of(text));
    changes.emplace_back("cache-prompts: true");
  }
  // Looks in out, which may already hold the edit above. Only the bare value 6 matches; another
  // count, or 6 followed by a comment, is treated as the user's choice and kept.
  if (auto pings = find_yaml_key_line(out, "cache-keepalive-pings"); pings && pings->value == "6") {
    auto lines = owned_lines(out);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(pings->index));
    out = join_lines(lines, line_ending_of(out));
    changes.emplace_back("cache-keepalive-pings: 6 removed (each ping is a billed request)");
  }
  // Comparing with the original text skips the save when neither setting needed an edit.
  if (out != text) {
    if (auto r = save_keeping_mode(path, out); !r) return std::unexpected(r.error());
  }
  return lines_result(path, std::move(changes));
}

}  // namespace

// A reader result without a value becomes empty text, which the rules can start from. Leading byte
// order marks are dropped, even several in a row, because the parsers and the checks on line
// starts expect the first real character at offset 0.
std::expected<std::string, std::string> read_config_text(const fs::path& path) {
  auto r = config_editor::read_utf8_file(path);
  if (!r) return std::unexpected(r.error().message());
  std::string text = r->value_or("");
  std::string_view v = text;
  std::size_t drop = 0;
  while (v.substr(drop).starts_with(kBom)) drop += kBom.size();
  return text.substr(drop);
}

std::expected<ConfigRulesResult, std::string> apply_config_rules(
    const fs::path& home, std::string_view tool_id, const std::optional<std::string>& own_endpoint) {
  // This list and the dispatch at the end must be kept in step. The last return takes whatever is
  // left, so an id added here without its own branch would be handled by aider_rule.
  constexpr std::string_view kRules[] = {"claude-code", "codex-cli", "gemini-cli",
                                         "opencode",    "openclaw",  "aider"};
  bool known = false;
  for (auto id : kRules) known = known || id == tool_id;
  // The id is checked before the path is built, so nothing is looked up or read for an unknown
  // tool.
  if (!known) return std::unexpected(fmt::format("Unsupported tool_id '{}'", tool_id));
  const fs::path path = tool_config_path(home, tool_id).full_path;
  // Without a real home the path points into the temporary directory: a
  // file there is nobody's configuration.
  if (home_is_fallback() && home == home_dir()) {
    return lines_result(path, {fmt::format("no home directory; {} left unchanged", path.string())});
  }
  // A failed read stops here, before any rule can take the missing content for an empty file and
  // write over it.
  auto text = read_config_text(path);
  if (!text)
    return std::unexpected(fmt::format("cannot read {}: {}; left unchanged", path.string(), text.error()));
  if (tool_id == "claude-code") return claude_rule(path, *text, own_endpoint);
  if (tool_id == "codex-cli") return codex_rule(path, *text, own_endpoint);
  if (tool_id == "gemini-cli") return gemini_rule(path, *text);
  if (tool_id == "opencode") return opencode_rule(path, *text);
  if (tool_id == "openclaw") return openclaw_rule(path, *text);
  return aider_rule(path, *text);
}

// Accepts the boolean true, the number 1, or one of four words in any letter case with surrounding
// spaces, so " TRUE " counts. Other values, such as "0" or 2, leave the larger window allowed.
bool claude_1m_disabled(const json::Value& settings) {
  const json::Value* env = object_member(settings, "env");
  if (env == nullptr) return false;
  const json::Value* v = env->find("CLAUDE_CODE_DISABLE_1M_CONTEXT");
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->as_boolean();
  if (v->kind() == json::Kind::Unsigned) return v->as_unsigned() == 1;
  if (!v->is_string()) return false;
  const std::string s = text::ascii_lower(trim(v->as_string()));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// Splits on '\n' and drops a '\r' only when it stands before one. "a\r\nb" gives a and b, "a\n"
// gives just a, "a\n\n" gives a and an empty line, and empty text gives no lines.
std::vector<std::string> owned_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

// Matches the key only at column 0 and directly before ':', so indented keys and commented lines
// are passed over. The first match wins, and its value is trimmed but keeps quotes and any inline
// comment.
std::optional<YamlKeyLine> find_yaml_key_line(std::string_view text, std::string_view key) {
  const auto lines = owned_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.starts_with(key) && l.substr(key.size()).starts_with(':')) {
      return YamlKeyLine{i, std::string(trim(l.substr(key.size() + 1)))};
    }
  }
  return std::nullopt;
}

bool aider_cache_prompts_on(std::string_view text) {
  auto at = find_yaml_key_line(text, "cache-prompts");
  if (!at) return false;
  std::string_view v = at->value;
  // In YAML a comment needs a space before '#', hence the two-character search. The value "true" #
  // on, quotes included, is first cut to the quoted word and then to true. Without a comment, find
  // returns npos and the whole value is kept.
  v = trim(v.substr(0, v.find(" #")));
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v == "true";
}

// A key is listed only when it holds exactly the value tested here, so a threshold of 0.8 or a
// recent count of 20 is taken as the user's own and stays. The names go into the report, and
// opencode_rule turns them into paths.
std::vector<std::string> legacy_compaction_keys(const json::Value& compaction) {
  std::vector<std::string> names;
  if (!compaction.is_object()) return names;
  const auto* threshold = compaction.find("threshold");
  if (threshold != nullptr && threshold->kind() == json::Kind::Float && threshold->as_float() == 0.72)
    names.emplace_back("threshold");
  if (string_member_eq(&compaction, "strategy", "summarize")) names.emplace_back("strategy");
  const auto* recent = compaction.find("preserveRecentMessages");
  if (recent != nullptr && recent->kind() == json::Kind::Unsigned && recent->as_unsigned() == 10)
    names.emplace_back("preserveRecentMessages");
  const auto* system = compaction.find("preserveSystemPrompt");
  if (system != nullptr && system->is_boolean() && system->as_boolean())
    names.emplace_back("preserveSystemPrompt");
  if (const auto* keep = object_member(compaction, "keep")) {
    const auto* tokens = keep->find("tokens");
    if (tokens != nullptr && tokens->kind() == json::Kind::Unsigned && tokens->as_unsigned() == 65536)
      names.emplace_back("keep.tokens");
  }
  return names;
}

// A single CRLF anywhere is enough to choose CRLF.
std::string_view line_ending_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

void push_line_ending(std::string& text, std::string_view ending) { text += ending; }

std::string set_toml_root_key(std::string_view text, std::string_view key, std::string_view value_text) {
  auto lines = owned_lines(text);
  const std::size_t region = toml_region_end(lines);
  const std::string line = fmt::format("{} = {}", key, value_text);
  if (auto at = toml_root_key_line(lines, region, key)) {
    lines[*at] = line;
  } else if (region > 0 && is_blank(lines[region - 1])) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(region - 1), line);
  } else {
    // At index region the line lands just before the first table header, or at the end if there is
    // none. Placed any later, the key would become part of that table.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(region), line);
  }
  // The joined text uses LF, so a CRLF file is converted by the edit.
  return join_lines(lines, "\n");
}

bool openclaw_context_tokens_set(std::string_view text) {
  auto doc = json::parse_jsonc(text);
  if (!doc) return false;
  const json::Value* agents = object_member(*doc, "agents");
  const json::Value* defaults = agents != nullptr ? object_member(*agents, "defaults") : nullptr;
  // Tests only that the key is there, so one holding null or 0 still counts as set and is removed.
  return defaults != nullptr && defaults->find("contextTokens") != nullptr;
}

std::vector<std::string> toml_root_lines(std::string_view text) {
  auto lines = owned_lines(text);
  // The region end is never greater than the line count, so resize can only cut lines off here and
  // adds no empty ones.
  lines.resize(toml_region_end(lines));
  return lines;
}

}  // namespace tv4::tool_optimizer
