/*
 * Turns a tool call that names a contract template into a checked command line, presents that
 * command as a change, and runs it. prepare_run_template checks the request against the contract
 * tables, finds the program on PATH and fills the placeholders; template_change wraps the outcome
 * with a display text and digest input. run_template_task then works out the undo command from the
 * current setting before it starts the real one, and returns both the redacted result and the
 * undo. The helpers pass refusals back as values: an empty optional means accepted. Apart from the
 * contract tables, the one thing shared between calls is a mutex-guarded cache of compiled
 * patterns.
 */
#include "agent/tools/templates.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include "agent/contract/error_value.hpp"
#include "agent/contract/pattern.hpp"
#include "agent/redact/fit.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/program_lookup.hpp"

namespace tv4::agent::tools::templates {

using nlohmann::json;

namespace {

// One message serves each way prepare_undo can fail. Its "nothing was changed" holds because
// run_template_task returns on that failure before it starts the template's command.
constexpr std::string_view kOldValueUnreadable =
    "nothing was changed: the current value could not be read safely, so this change could not be undone";

// Code points of UTF-8 text; an ill-formed sequence comes out as a negative value.
template <class F>
void for_each_code_point(std::string_view text, F&& fn) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    // U8_NEXT advances i itself, by at least one byte even on an ill-formed sequence, so the loop
    // always ends.
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (!fn(static_cast<std::int32_t>(c))) return;
  }
}

// Unicode's White_Space property.
bool is_white_space(std::int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The negative test makes text that is not valid UTF-8 count as a control character. Ordinary
// space (0x20) and no-break space (0xA0) are not in these ranges; line separators, zero-width
// characters and direction marks are.
bool is_control_or_invisible(std::int32_t c) {
  return c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C ||
         c == 0x115F || c == 0x1160 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || c == 0xFEFF ||
         c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// RE2's \s is ASCII only; the contract means every white-space character
// (the user.email rule must refuse a no-break space too).
std::string unicode_space_escapes(std::string_view p) {
  // Bare class members without brackets, so they can be spliced into an existing class. RE2's \s
  // leaves out the vertical tab, and \pZ covers separators but not U+0085, which is why both are
  // added.
  constexpr std::string_view kSpaceMembers = "\\s\\v\\x{85}\\pZ";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char next = p[i + 1];
      ++i;
      if (next == 's') {
        // Inside a class only the members go in, since nested brackets would change its meaning:
        // [^\s@] becomes [^\s\v\x{85}\pZ@]. Outside one, \s+ becomes [\s\v\x{85}\pZ]+.
        out += in_class ? std::string(kSpaceMembers) : fmt::format("[{}]", kSpaceMembers);
      } else if (next == 'S' && !in_class) {
        out += fmt::format("[^{}]", kSpaceMembers);
      } else {
        // Other escapes are copied as a pair, so \[ and \] do not switch in_class, and in \\s the
        // s stays a plain letter after an escaped backslash.
        out += c;
        out += next;
      }
      continue;
    }
    out += c;
    if (!in_class && c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

// Process-wide: one compiled form per pattern text; nullptr when it does not compile.
std::shared_ptr<const RE2> cached_pattern(const std::string& pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const RE2>> cache;
  // Held during compilation too, so two threads cannot compile the same text at once. Callers
  // share ownership of the compiled form and can go on matching after the lock is released.
  std::lock_guard lock(mutex);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second;
  auto compiled = agent::contract::compile_pattern(unicode_space_escapes(pattern));
  std::shared_ptr<const RE2> re = compiled ? *compiled : nullptr;
  // The key is the contract's own text, not the rewritten one. A failed compile is stored as null
  // as well, so it is not tried again.
  cache.emplace(pattern, re);
  return re;
}

// Null for a missing member and for a value that is not an object, so callers need one test for
// both. The pointer leads into obj and is valid only while obj lives unchanged.
const json* find_member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

json old_value_unreadable() {
  return agent::contract::error_value("old_value_unreadable", kOldValueUnreadable);
}

// How to take the change back, worked out from the setting's current value.
std::expected<std::optional<agent::tools::undo::RecordedCommand>, json> prepare_undo(
    const prepare::PreparedTemplate& prepared, const agent::tools::exec::CommandRunner& runner) {
  // An empty optional is success without an undo; the error branch means the template must not run
  // at all.
  if (!prepared.reversible) return std::nullopt;
  const auto& templates = agent::contract::tool_contract().templates;
  const auto def = templates.find(prepared.template_name);
  // A reversible template needs a way to read the old value and at least one argument, because
  // args.back() is taken below as the value being set.
  if (!prepared.read_old || def == templates.end() || prepared.args.empty()) {
    return std::unexpected(old_value_unreadable());
  }
  const std::string& kind = def->second.program;
  const std::vector<std::string>& read_old = *prepared.read_old;
  const agent::tools::exec::OldValue old = agent::tools::exec::read_old_value(
      prepared.program, kind, read_old, std::chrono::seconds(prepared.timeout_s), runner);
  std::vector<std::string> undo_args;
  std::optional<std::string> old_value;
  switch (old.kind) {
    case agent::tools::exec::OldValue::Kind::Unreadable: return std::unexpected(old_value_unreadable());
    case agent::tools::exec::OldValue::Kind::Value:
      // The old value goes back on a command line: it meets the same policy as a new one.
      if (check_arg_chars(old.value) || (is_batch_file(prepared.program) && !is_batch_safe(old.value))) {
        return std::unexpected(old_value_unreadable());
      }
      undo_args = prepared.args;
      // Only the last argument differs from the forward command: config set k new, with old value
      // prev, is undone by config set k prev.
      undo_args.back() = old.value;
      old_value = old.value;
      break;
    case agent::tools::exec::OldValue::Kind::Unset: {
      // A setting that had no value is undone by removing its key, not by writing an empty one.
      // The key is the last argument of the read command, and old_value stays empty to record that
      // there was none.
      if (read_old.empty()) return std::unexpected(old_value_unreadable());
      const std::string& key = read_old.back();
      if (kind == "npm") {
        undo_args = {"config", "delete", key};
      } else if (kind == "pip") {
        undo_args = {"config", "unset", key};
      } else if (kind == "git") {
        undo_args = {"config", "--global", "--unset", key};
      } else {
        // Without a known removal command for this program there is no undo, so the change is
        // refused.
        return std::unexpected(old_value_unreadable());
      }
      break;
    }
  }
  return agent::tools::undo::RecordedCommand{prepared.program, std::move(undo_args), prepared.timeout_s,
                                             read_old,         prepared.args.back(), std::move(old_value)};
}

}  // namespace

std::expected<TemplateValues, json> string_args(
    const std::map<std::string, agent::contract::ParamRule>& params, const json& args) {
  TemplateValues values;
  // Walks the declared parameters, so on success there is exactly one entry for each. Numbers and
  // booleans are refused, not converted; undeclared members of args go unnoticed here and are
  // refused by prepare_run_template.
  for (const auto& [name, rule] : params) {
    const json* v = find_member(args, name);
    if (!v || !v->is_string())
      return std::unexpected(agent::contract::bad_args(fmt::format("args.{}: a string", name)));
    values.emplace(name, v->get<std::string>());
  }
  return values;
}

// Returns the reason for a refusal, or nothing when the value is accepted. The first kind of rule
// present decides, in the order list, enum, pattern, by_key; a rule with none of them refuses
// everything.
std::optional<std::string> check_param_value(const agent::contract::ParamRule& rule, std::string_view value,
                                             const TemplateValues& values) {
  if (rule.list) {
    const auto& lists = agent::contract::tool_contract().lists;
    const auto it = lists.find(*rule.list);
    static const std::vector<std::string> kNone;
    // A list name the contract does not define acts as an empty list, so no value passes.
    const std::vector<std::string>& entries = it == lists.end() ? kNone : it->second;
    if (std::find(entries.begin(), entries.end(), value) != entries.end()) return std::nullopt;
    return fmt::format("one of {}", fmt::join(entries, ", "));
  }
  if (rule.enum_values) {
    const auto& entries = *rule.enum_values;
    if (std::find(entries.begin(), entries.end(), value) != entries.end()) return std::nullopt;
    return fmt::format("one of {}", fmt::join(entries, ", "));
  }
  if (rule.pattern) {
    const auto re = cached_pattern(*rule.pattern);
    // PartialMatch accepts a match anywhere in the value, so a pattern meant to bind the whole
    // value must carry its own ^ and $. A pattern that does not compile refuses every value.
    if (re && RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), *re)) return std::nullopt;
    return "must match " + *rule.pattern;
  }
  if (rule.by_key) {
    // The rule depends on the sibling value named "key", so values must already hold all the
    // arguments when this is called.
    const auto key = values.find("key");
    const std::string selector = key == values.end() ? std::string() : key->second;
    const auto sub = rule.by_key->find(selector);
    if (sub == rule.by_key->end()) return "no value is allowed for key " + selector;
    return check_param_value(sub->second, value, values);
  }
  return "not allowed";
}

std::optional<std::string> check_arg_chars(std::string_view text) {
  bool refused = false;
  for_each_code_point(text, [&](std::int32_t c) {
    refused = is_control_or_invisible(c);
    return !refused;
  });
  if (refused) return "no control or invisible formatting characters";
  // Most programs would read a leading '-' as an option instead of a value. Empty text passes both
  // tests.
  if (!text.empty() && text.front() == '-') return "must not start with '-'";
  return std::nullopt;
}

bool is_batch_safe(std::string_view text) {
  constexpr std::string_view kSpecial = "&|<>^%!\"'`()\\";
  bool safe = true;
  for_each_code_point(text, [&](std::int32_t c) {
    // Ill-formed sequences arrive negative and fail the first comparison. The c < 0x80 guard must
    // come before the cast: U+0126 cut down to a char would be 0x26, the same as '&'.
    safe = !(c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
             (c < 0x80 && kSpecial.find(static_cast<char>(c)) != std::string_view::npos));
    return safe;
  });
  return safe;
}

std::optional<json> batch_file_refusal(std::string_view program_path, std::string_view program,
                                       const TemplateValues& values) {
  if (!is_batch_file(program_path)) return std::nullopt;
  // Tests the values, not the rendered arguments, so the contract's own fixed words are not
  // restricted and the message can name the argument at fault.
  for (const auto& [name, value] : values) {
    if (is_batch_safe(value)) continue;
    return agent::contract::bad_args(fmt::format(
        "args.{}: {} is a batch file here, which cannot take & | < > ^ % ! \" ' ` ( ) or \\", name, program));
  }
  return std::nullopt;
}

std::vector<std::string> render_args(const std::vector<std::string>& args, const TemplateValues& values) {
  std::vector<std::string> out;
  out.reserve(args.size());
  // Each template argument gives exactly one output argument, so a value with spaces stays a
  // single argument. With key=a and value=b, "{key}={value}" becomes "a=b".
  for (const std::string& arg : args) {
    std::string rendered;
    std::size_t at = 0;
    while (at < arg.size()) {
      const std::size_t open = arg.find('{', at);
      if (open == std::string::npos) {
        rendered.append(arg, at);
        break;
      }
      rendered.append(arg, at, open - at);
      const std::size_t close = arg.find('}', open + 1);
      const auto value =
          close == std::string::npos ? values.end() : values.find(arg.substr(open + 1, close - open - 1));
      // An unknown or unclosed placeholder keeps its brace and the scan resumes just after it:
      // with key=a, "{{key}" gives "{a".
      if (value == values.end()) {
        rendered += '{';
        at = open + 1;
      } else {
        // The value goes straight to the output and is not scanned again, so braces inside it stay
        // literal.
        rendered += value->second;
        at = close + 1;
      }
    }
    out.push_back(std::move(rendered));
  }
  return out;
}

// Text for display only; run_template_task starts the program from the argument vector. A word is
// quoted when it is empty or contains white space, so the word a "b" is shown as "a \"b\"".
std::string display_command(std::string_view program, const std::vector<std::string>& args) {
  const auto word = [](std::string_view w) {
    bool spaced = w.empty();
    for_each_code_point(w, [&](std::int32_t c) {
      spaced = spaced || is_white_space(c);
      return !spaced;
    });
    if (!spaced) return std::string(w);
    std::string quoted = "\"";
    for (const char c : w) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    return quoted;
  };
  std::string out = word(program);
  for (const auto& a : args) {
    out += ' ';
    out += word(a);
  }
  return out;
}

std::string tail_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut may land inside a character, so the start moves past continuation bytes and the result
  // can be shorter than limit. "aéb" is four bytes; limit 2 starts on the second byte of é, moves
  // on one and returns "b".
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

std::expected<prepare::PreparedTemplate, json> prepare_run_template(const json& input,
                                                                    const own_endpoint::ToolEnv& env) {
  const auto& contract = agent::contract::tool_contract();
  const json* name_member = find_member(input, "template");
  const std::string name = name_member && name_member->is_string() ? name_member->get<std::string>() : "";
  const auto found = contract.templates.find(name);
  if (found == contract.templates.end()) {
    std::vector<std::string> names;
    for (const auto& entry : contract.templates) names.push_back(entry.first);
    return std::unexpected(
        agent::contract::bad_args(fmt::format("template: one of {}", fmt::join(names, ", "))));
  }
  const agent::contract::TemplateDef& def = found->second;
  if (std::find(def.os.begin(), def.os.end(), env.os) == def.os.end()) {
    return std::unexpected(agent::contract::error_value(
        "unsupported_os", fmt::format("{} runs only on {}", name, fmt::join(def.os, ", "))));
  }
  const json* args = find_member(input, "args");
  if (!args || !args->is_object()) {
    return std::unexpected(
        agent::contract::bad_args("args: an object of the template's values ({} when it takes none)"));
  }
  // string_args looks only at declared names, so a misspelt or extra one has to be caught here.
  for (auto it = args->begin(); it != args->end(); ++it) {
    if (!def.params.contains(it.key())) {
      return std::unexpected(
          agent::contract::bad_args(fmt::format("args.{}: not a value of {}", it.key(), name)));
    }
  }
  auto values = string_args(def.params, *args);
  if (!values) return std::unexpected(std::move(values.error()));
  for (const auto& [placeholder, rule] : def.params) {
    const std::string& value = values->at(placeholder);
    auto refusal = check_param_value(rule, value, *values);
    // Both checks must pass; the contract's rule comes first, so its reason is the one reported.
    if (!refusal) refusal = check_arg_chars(value);
    if (refusal)
      return std::unexpected(agent::contract::bad_args(fmt::format("args.{}: {}", placeholder, *refusal)));
  }
  const auto program =
      agent::tools::diag::find_on_path(def.program, agent::prepare::env_path_value(env).value_or(""));
  if (!program) {
    return std::unexpected(
        agent::contract::error_value("not_found", fmt::format("{} was not found on PATH", def.program)));
  }
  // Has to follow the lookup, since only the resolved path tells whether the program is a batch
  // file on this machine.
  if (auto refusal = batch_file_refusal(*program, def.program, *values))
    return std::unexpected(std::move(*refusal));

  prepare::PreparedTemplate prepared;
  prepared.template_name = name;
  prepared.program = *program;
  prepared.args = render_args(def.args, *values);
  prepared.display = display_command(def.program, prepared.args);
  prepared.watch_install = def.watch == "install";
  // Installs get 900 seconds even when the template sets its own limit, as does any template
  // without one; otherwise a timeout_s of 60 stays 60.
  const std::uint64_t timeout = prepared.watch_install || !def.timeout_s ? 900 : *def.timeout_s;
  prepared.timeout_s =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(timeout, std::numeric_limits<std::uint32_t>::max()));
  if (def.read_old) prepared.read_old = render_args(*def.read_old, *values);
  prepared.reversible = def.reversible;
  return prepared;
}

agent::prepare::PreparedChange template_change(prepare::PreparedTemplate prepared) {
  agent::prepare::PreparedChange c;
  c.tool = "run_template";
  c.target = prepared.template_name;
  c.details = json{{"kind", "command"}, {"display", prepared.display}};
  if (prepared.watch_install) c.warnings = {"downloads"};
  c.reversible = prepared.reversible;
  // The arguments go in as a JSON array beside the display text, which keeps the boundaries
  // between them distinct in the digest input.
  c.digest_input = {"run_template", prepared.program, std::nullopt, std::nullopt,
                    json::array({prepared.template_name, prepared.display, prepared.args}).dump()};
  // Must stay the last use of prepared, because the fields above are copied out of it.
  c.executable = std::move(prepared);
  return c;
}

std::expected<TemplateRun, json> run_template_task(const prepare::PreparedTemplate& prepared,
                                                   const agent::tools::exec::CommandRunner& runner) {
  // The old value is read before anything is set: without it nothing runs.
  auto undo = prepare_undo(prepared, runner);
  if (!undo) return std::unexpected(std::move(undo.error()));

  agent::tools::exec::CommandSpec cmd = agent::tools::exec::build_command(prepared.program, prepared.args);
  // Installs collect output through files: a helper left running in the
  // background cannot hold the run open through an inherited pipe.
  if (prepared.watch_install) cmd.capture_to_files = true;
  const agent::tools::exec::RunResult run =
      runner(cmd, std::chrono::seconds(prepared.timeout_s), prepared.watch_install);

  // Stays null when the run is stopped by a limit, since there is no exit code then. A non-zero
  // code is still a normal result, not an error.
  json exit_code = nullptr;
  bool timed_out = false;
  std::string out;
  std::string err;
  if (run) {
    exit_code = run->exit_code;
    out = run->stdout_text;
    err = run->stderr_text;
  } else if (run.error().kind() == runtime::RuntimeError::Kind::TimedOut ||
             run.error().kind() == runtime::RuntimeError::Kind::NoProgress) {
    // A stopped run is reported as a result with its partial output, so the undo is still returned
    // for a command that may already have taken effect.
    timed_out = true;
    out = run.error().stdout_text();
    err = run.error().stderr_text();
  } else {
    // This path leaves before redact_json_value, so the message is redacted here.
    return std::unexpected(agent::contract::error_value(
        "run_failed", agent::redact::apply_redaction_rules(run.error().message()).text));
  }

  json result = json::object();
  result["kind"] = "template_result";
  result["template"] = prepared.template_name;
  result["display"] = prepared.display;
  result["exit_code"] = exit_code;
  result["output"] = join_output(out, err, false);
  result["truncated"] = false;
  result["timed_out"] = timed_out;
  result["reversible"] = undo->has_value();
  // Redaction comes before the tail is cut: cutting first could split a secret and leave a piece
  // the rules no longer recognise.
  agent::redact::redact_json_value(result);
  if (auto& output = result["output"];
      output.is_string() && output.get_ref<const std::string&>().size() > kOutputTailBytes) {
    output = tail_bytes(output.get_ref<const std::string&>(), kOutputTailBytes);
    result["truncated"] = true;
  }
  // Runs last, on text already redacted and shortened, so it measures the result as it will be
  // returned.
  agent::redact::fit_result(result);
  return TemplateRun{std::move(result), std::move(*undo)};
}

}  // namespace tv4::agent::tools::templates
