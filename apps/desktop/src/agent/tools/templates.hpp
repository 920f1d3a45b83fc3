#pragma once
// run_template: one of the contract's fixed commands with checked values,
// run without a shell; a reversible one records how to set the old value back.

#include <cstddef>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/contract/contract.hpp"
#include "agent/prepare/prepare.hpp"
#include "agent/tools/command.hpp"
#include "agent/tools/undo_journal.hpp"
#include "own_endpoint/tool_env.hpp"

namespace tv4::agent::tools::templates {

// Output beyond this many bytes keeps only its end.
inline constexpr std::size_t kOutputTailBytes = 8192;

// One text per placeholder of the template, by placeholder name.
using TemplateValues = std::map<std::string, std::string>;

// The run_template preparation: the template, its operating systems, every
// value against its rule and the character policy, the program on the PATH
// of `env`. The error is an agent tool error value.
std::expected<prepare::PreparedTemplate, nlohmann::json> prepare_run_template(
    const nlohmann::json& input, const own_endpoint::ToolEnv& env);
// The confirm card of a prepared template, carrying it as its executable part.
agent::prepare::PreparedChange template_change(prepare::PreparedTemplate prepared);

// Every placeholder must be given as a text, else bad_args "args.<name>: a string".
std::expected<TemplateValues, nlohmann::json> string_args(
    const std::map<std::string, agent::contract::ParamRule>& params, const nlohmann::json& args);
// None when the value is allowed, else what it must be (no "args.<name>: ").
std::optional<std::string> check_param_value(const agent::contract::ParamRule& rule, std::string_view value,
                                             const TemplateValues& values);
// Refuses control and invisible formatting characters, and a leading "-".
std::optional<std::string> check_arg_chars(std::string_view text);
// False when a batch file would interpret a character of the text.
bool is_batch_safe(std::string_view text);
// The bad_args refusal of the first value a batch file program cannot take.
std::optional<nlohmann::json> batch_file_refusal(std::string_view program_path, std::string_view program,
                                                 const TemplateValues& values);
// "{name}" filled from `values`; unknown names and a lone "{" stay as written.
std::vector<std::string> render_args(const std::vector<std::string>& args, const TemplateValues& values);
// The words joined by blanks; an empty word or one holding white space is
// quoted, with backslashes before its quotes and backslashes.
std::string display_command(std::string_view program, const std::vector<std::string>& args);
// The last `limit` bytes, starting at a character boundary.
std::string tail_bytes(std::string_view text, std::size_t limit);

struct TemplateRun {
  nlohmann::json result;  // {"kind":"template_result", ...}
  std::optional<agent::tools::undo::RecordedCommand> undo;
};

// After approval, on the blocking pool. The error is an agent tool error value.
std::expected<TemplateRun, nlohmann::json> run_template_task(const prepare::PreparedTemplate& prepared,
                                                             const agent::tools::exec::CommandRunner& runner);

}  // namespace tv4::agent::tools::templates
