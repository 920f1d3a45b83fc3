#pragma once
// What a finished tool call hands back: its outcome, the result sent to the
// cloud (redacted, fitted, within the turn's budget) and the activity line
// shown to the user.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud_client/turn_stream.hpp"
#include "http/channel.hpp"

namespace tv4::agent::driver {

using cloud_client::ToolCall;

inline constexpr std::size_t kTurnOutputCap = 48'128;

enum class ToolStatus : std::uint8_t { Ok = 0, Error = 1, Declined = 2, Timeout = 3 };

// "ok", "error", "declined", "timeout".
std::string_view wire_status(ToolStatus s);
// "done", "error", "declined", "timeout".
std::string_view activity_status(ToolStatus s);

struct ToolOutcome {
  ToolStatus status = ToolStatus::Ok;
  nlohmann::json value;
};

struct ToolResult {
  std::string call_id;
  std::string status;
  std::string content;  // compact JSON text
  bool truncated = false;
  bool operator==(const ToolResult&) const = default;
};

// What an executor ended with: its value, an internal failure, or the time limit.
struct ExecutorFailed {};
struct ExecutorTimedOut {};
using ExecutorResult = std::variant<nlohmann::json, ExecutorFailed, ExecutorTimedOut>;

ToolOutcome outcome_from_value(ExecutorResult result);
ToolOutcome tool_failed();
ToolOutcome read_timeout();
// A refusal that is not a tool failure (status declined).
ToolOutcome error_outcome(std::string_view code, std::string_view message);
nlohmann::json not_implemented_error();

// Redacts, fits and serialises one result; `turn_total` adds up the
// characters of every content sent in the turn.
ToolResult finish_result(std::size_t& turn_total, std::string_view call_id, ToolStatus status,
                         nlohmann::json value);

// Runs the redaction rules, blanks control characters and shortens to `limit`
// characters with a final "…".
std::string clean_line(std::string_view text, std::size_t limit);
std::optional<std::string> arg_text(const ToolCall& call, std::string_view name);
std::optional<std::size_t> array_len(const nlohmann::json& value, std::string_view name);
std::optional<std::uint64_t> value_u64(const nlohmann::json* value);

// The short line of a finished call in the UI language, or none.
std::optional<std::string> activity_summary(std::string_view lang, const ToolOutcome& outcome);
// What the call works on, redacted and short.
std::string activity_target(const ToolCall& call);
// The "trace" event of a call.
nlohmann::ordered_json activity_event(const ToolCall& call, std::string_view status,
                                      const std::optional<std::string>& line,
                                      std::chrono::steady_clock::duration elapsed);

void emit_tool_activity(const http::BodySender& frames, const ToolCall& call, std::string_view status,
                        const std::optional<std::string>& line, std::chrono::steady_clock::duration elapsed);
void activity_line(std::string_view lang, const http::BodySender& frames, const ToolCall& call,
                   const ToolOutcome& outcome, std::chrono::steady_clock::time_point started);

}  // namespace tv4::agent::driver
