/*
 * Turns what a tool call ended with into two separate outputs: the result text for the model turn
 * and a short activity event for the user. An executor's variant becomes a ToolOutcome, whose
 * value finish_result redacts, fits and serialises against a running character total for the turn.
 * The same outcome also feeds activity_line, which builds a one-line summary, adds a target taken
 * from the call's arguments and sends both as a "trace" event. Both paths apply redaction before
 * any text is shortened. Apart from that caller-owned total, the functions keep no state between
 * calls.
 */
#include "agent/driver/outcome.hpp"

#include <fmt/format.h>

#include <limits>

#include "agent/contract/error_value.hpp"
#include "agent/contract/registry.hpp"
#include "agent/redact/fit.hpp"
#include "agent/redact/redact.hpp"
#include "http/sse.hpp"
#include "i18n/lang.hpp"

namespace tv4::agent::driver {

using nlohmann::json;

std::string_view wire_status(ToolStatus s) {
  switch (s) {
    case ToolStatus::Ok: return "ok";
    case ToolStatus::Error: return "error";
    case ToolStatus::Declined: return "declined";
    case ToolStatus::Timeout: return "timeout";
  }
  // Reached only by a value outside the enumerators; it is reported as an error.
  return "error";
}

// Only Ok is worded differently from the wire; the other statuses share their text.
std::string_view activity_status(ToolStatus s) { return s == ToolStatus::Ok ? "done" : wire_status(s); }

ToolOutcome tool_failed() {
  return {ToolStatus::Error,
          agent::contract::error_value("tool_failed", "the tool stopped with an internal error")};
}

ToolOutcome read_timeout() {
  return {ToolStatus::Timeout,
          agent::contract::error_value("timeout", "the tool did not finish within 15 seconds")};
}

ToolOutcome error_outcome(std::string_view code, std::string_view message) {
  return {ToolStatus::Declined, agent::contract::error_value(code, message)};
}

// Returns the bare value, not a ToolOutcome, so the caller chooses the status that goes with it.
json not_implemented_error() {
  return agent::contract::error_value("not_implemented", "this tool is not available in this version");
}

// Takes the variant by value so the JSON can be moved out. An executor can finish normally and
// still report a failure: a value that is_error_value recognises gets status Error and is kept as
// it is.
ToolOutcome outcome_from_value(ExecutorResult result) {
  if (std::holds_alternative<ExecutorFailed>(result)) return tool_failed();
  if (std::holds_alternative<ExecutorTimedOut>(result)) return read_timeout();
  json v = std::move(std::get<json>(result));
  // Has to be worked out before v is moved into the outcome.
  const bool error = agent::contract::is_error_value(v);
  return {error ? ToolStatus::Error : ToolStatus::Ok, std::move(v)};
}

// The caller passes the same turn_total for each result of a turn. Content may be replaced by a
// fallback object on the way, but the status passed in is sent unchanged.
ToolResult finish_result(std::size_t& turn_total, std::string_view call_id, ToolStatus status, json value) {
  // Redaction comes before measuring because it can change the length.
  agent::redact::redact_json_value(value);
  // Size before fitting. It is kept so that truncated stays true even when the fitted value is
  // within the budget.
  const std::size_t measured = agent::redact::result_size(value);
  if (measured > agent::redact::kResultBudget) agent::redact::fit_result(value);
  std::string text;
  bool truncated = measured > agent::redact::kResultBudget;
  bool ok = true;
  try {
    // dump() throws on strings that are not valid UTF-8; the result then becomes the
    // result_too_large error below.
    text = value.dump();
  } catch (const json::exception&) {
    ok = false;
  }
  // The serialised text is measured again, so the budget holds for what is sent and not only for
  // the earlier estimate.
  if (!ok || agent::redact::char_count(text) > agent::redact::kResultBudget) {
    text = agent::contract::error_value("result_too_large", "the result is too large to send").dump();
    truncated = true;
  }
  std::size_t chars = agent::redact::char_count(text);
  // Landing exactly on the cap is allowed: with 48,000 characters used, a text of 128 still goes
  // out, while one of 129 is replaced by the omitted marker.
  if (turn_total + chars > kTurnOutputCap) {
    text = json{{"kind", "omitted"}, {"reason", "turn_output_cap"}}.dump();
    chars = agent::redact::char_count(text);
    truncated = true;
  }
  // Adds the length of the text really sent, so a replaced result counts with its marker's length.
  turn_total += chars;
  return {std::string(call_id), std::string(wire_status(status)), std::move(text), truncated};
}

namespace {

// Blanks C0 and C1 control characters.
std::string blank_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Cuts on whole UTF-8 characters and counts the ellipsis within the limit: "abcdefg" with limit 5
// becomes "abcd…".
std::string shorten(std::string s, std::size_t limit) {
  if (agent::redact::char_count(s) <= limit) return s;
  std::size_t kept = 0;
  std::size_t i = 0;
  const std::size_t keep = limit == 0 ? 0 : limit - 1;
  while (i < s.size() && kept < keep) {
    // Steps over the lead byte, then over its continuation bytes (10xxxxxx), so that i always
    // rests on a character boundary.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++kept;
  }
  s.resize(i);
  s += "\xE2\x80\xA6";
  return s;
}

}  // namespace

// The order matters: the rules see the raw text first, since a secret cut in half by shortening
// might no longer match them.
std::string clean_line(std::string_view text, std::size_t limit) {
  return shorten(blank_controls(agent::redact::apply_redaction_rules(text).text), limit);
}

// An empty string counts as present; a missing argument, a non-string one or a non-object input
// gives none.
std::optional<std::string> arg_text(const ToolCall& call, std::string_view name) {
  if (!call.input.is_object()) return std::nullopt;
  auto it = call.input.find(name);
  if (it == call.input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::size_t> array_len(const json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_array()) return std::nullopt;
  return it->size();
}

// Accepts a non-negative integer in either of the library's integer forms, since a value built
// from a signed int is not stored as unsigned. So a signed 5 gives 5, while -1, 5.0 and a null
// pointer give none.
std::optional<std::uint64_t> value_u64(const json* value) {
  if (!value || !value->is_number_unsigned()) {
    if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
  }
  return value->get<std::uint64_t>();
}

// Picks the line by the value's "kind", not by the outcome's status. A missing count shows as 0,
// while an unknown kind, or a missing title or code, gives no line.
std::optional<std::string> activity_summary(std::string_view lang, const ToolOutcome& outcome) {
  const json& v = outcome.value;
  if (!v.is_object()) return std::nullopt;
  auto kind_it = v.find("kind");
  if (kind_it == v.end() || !kind_it->is_string()) return std::nullopt;
  const std::string kind = kind_it->get<std::string>();
  const std::string_view norm = i18n::normalize_ui_lang(lang);
  const bool zh = norm == "zh" || norm == "zh-TW";
  auto text_member = [&](std::string_view name) -> std::optional<std::string> {
    auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> line;
  if (kind == "dir_listing") {
    line = fmt::format("{} {}", array_len(v, "entries").value_or(0), zh ? "项" : "entries");
  } else if (kind == "file_matches") {
    line = fmt::format("{} {}", array_len(v, "matches").value_or(0), zh ? "个结果" : "matches");
  } else if (kind == "file_text") {
    // Here "lines" is a number, unlike the arrays counted for the other kinds.
    auto it = v.find("lines");
    line = fmt::format("{} {}", value_u64(it == v.end() ? nullptr : &*it).value_or(0), zh ? "行" : "lines");
  } else if (kind == "installed_apps") {
    line = fmt::format("{} {}", array_len(v, "apps").value_or(0), zh ? "个软件" : "apps");
  } else if (kind == "op_result") {
    line = text_member("title");
  } else if (kind == "template_result") {
    auto it = v.find("exit_code");
    if (it != v.end() && it->is_number_integer()) {
      line = fmt::format("{}{}", zh ? "退出码 " : "exit code ", it->get<std::int64_t>());
    } else {
      // A template result without an integer exit code is shown as timed out.
      line = "timeout";
    }
  } else if (kind == "error") {
    line = text_member("code");
  }
  if (!line) return std::nullopt;
  return clean_line(*line, 120);
}

std::string activity_target(const ToolCall& call) {
  std::string raw;
  std::size_t limit = 120;
  bool found = false;
  // The first of these that is a string wins, even when empty; "command" is then not consulted,
  // and an empty target falls through to "name" or "check".
  for (auto name : {"path", "host", "app_id", "op_id", "template"}) {
    if (auto t = arg_text(call, name)) {
      raw = *t;
      found = true;
      break;
    }
  }
  if (!found) {
    if (auto t = arg_text(call, "command")) {
      raw = *t;
      limit = 60;
    }
  }
  std::string target = shorten(blank_controls(agent::redact::apply_redaction_rules(raw).text), limit);
  if (target.empty()) {
    for (auto name : {"name", "check"}) {
      if (auto t = arg_text(call, name)) {
        target = clean_line(*t, 120);
        break;
      }
    }
  }
  // Runs the rules once more because blanking and shortening have changed the text since the first
  // pass.
  return agent::redact::apply_redaction_rules(target).text;
}

// A registered tool name is shown as is; an unknown one is arbitrary text from the call, so it is
// cleaned and held to 40 characters.
static std::string tool_label(const ToolCall& call) {
  if (agent::contract::find_tool_spec(call.name)) return call.name;
  return clean_line(call.name, 40);
}

nlohmann::ordered_json activity_event(const ToolCall& call, std::string_view status,
                                      const std::optional<std::string>& line,
                                      std::chrono::steady_clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Negative durations become 0 and fractions are dropped: 1,999,999 ns gives 1 ms.
  const std::uint64_t ms = ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
  // Event data goes out with its members in ascending key order.
  nlohmann::ordered_json ev;
  // ordered_json keeps insertion order, so a new member has to be inserted at its alphabetical
  // place.
  ev["elapsed_ms"] = ms;
  ev["id"] = "tool:" + call.call_id;
  ev["status"] = std::string(status);
  if (line) ev["summary"] = agent::redact::apply_redaction_rules(*line).text;
  ev["target"] = activity_target(call);
  ev["tool"] = tool_label(call);
  return ev;
}

void emit_tool_activity(const http::BodySender& frames, const ToolCall& call, std::string_view status,
                        const std::optional<std::string>& line, std::chrono::steady_clock::duration elapsed) {
  http::send_sse_event(frames, "trace", activity_event(call, status, line, elapsed));
}

// Elapsed time is read at this call, so it should be made as soon as the tool has finished.
void activity_line(std::string_view lang, const http::BodySender& frames, const ToolCall& call,
                   const ToolOutcome& outcome, std::chrono::steady_clock::time_point started) {
  emit_tool_activity(frames, call, activity_status(outcome.status), activity_summary(lang, outcome),
                     std::chrono::steady_clock::now() - started);
}

}  // namespace tv4::agent::driver
