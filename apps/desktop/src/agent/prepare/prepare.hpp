#pragma once
// Preparing one tool call of the cloud assistant before anything runs: the
// call is refused, may run now, or needs the user's consent on a card.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/contract/registry.hpp"
#include "agent/prepare/path_policy.hpp"
#include "cloud_client/turn_stream.hpp"
#include "own_endpoint/tool_env.hpp"
#include "state/desktop_state.hpp"

namespace tv4::agent::prepare {

using cloud_client::ToolCall;

struct ReadCallContext {
  agent::prepare::PathPolicy policy;
  own_endpoint::ToolEnv tool_env;
  std::set<std::string> granted_folders;
  contract::ToolSwitches switches;
  // The user approved a consent card for this very call.
  bool approved = false;
  // Folder walks stop here and answer with what they found.
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(14);
  // Candidate configuration files of a tool, best first; filled by the tool
  // configuration reader. Absent: configurations add no net_check hosts.
  std::function<std::vector<std::filesystem::path>(std::string_view app_id)> config_locations;
  // The turn's copy of the detected AI tools; absent: none.
  std::shared_ptr<const std::map<std::string, state::DetectedHostTool>> detected_tools;
};

struct DigestInput {
  std::string tool;
  std::optional<std::string> path;
  std::optional<std::string> file_id;
  std::optional<std::string> pre_sha256;
  std::optional<std::string> post_sha256_or_command;
  bool operator==(const DigestInput&) const = default;
};

struct PcOperation {
  std::string op_id;
  nlohmann::json params;
};

}  // namespace tv4::agent::prepare

namespace tv4::agent::prepare {

// The executable part of an approved run_template call.
struct PreparedTemplate {
  std::string template_name;
  std::string program;  // absolute path found on PATH
  std::vector<std::string> args;
  std::string display;
  std::optional<std::vector<std::string>> read_old;
  std::uint32_t timeout_s = 0;
  bool reversible = false;
  bool watch_install = false;
};

}  // namespace tv4::agent::prepare

namespace tv4::agent::prepare {

enum class EditFormat : std::uint8_t { Json, Toml, Yaml };

// The executable part of an approved edit_config call: the whole new text,
// worked out when the card was made.
struct PreparedEdit {
  std::string path;
  std::string display_path;
  std::string rule_id;
  std::string old_text;
  std::string new_text;
  std::string diff;
  std::string pre_sha256;
  std::string post_sha256;
  std::vector<std::string> risk_flags;
  std::optional<std::string> file_id;
  bool reversible = true;
  EditFormat format = EditFormat::Json;
};

}  // namespace tv4::agent::prepare

namespace tv4::agent::prepare {

struct PreparedChange {
  std::string tool;
  std::string target;
  nlohmann::json details;  // {"kind": "files" | "net_host" | "op", ...}
  std::vector<std::string> warnings;
  bool reversible = false;
  DigestInput digest_input;
  std::variant<std::monostate, PcOperation, agent::prepare::PreparedTemplate, agent::prepare::PreparedEdit>
      executable;
};

// SHA-256 (hex) of the digest input; equal for two preparations of one call
// on an unchanged machine.
std::string card_digest(const PreparedChange& change);

struct Rejected {
  nlohmann::json error;
};
struct Ready {};
struct NeedsConsent {
  PreparedChange change;
};
using PreparedCall = std::variant<Rejected, Ready, NeedsConsent>;

struct PreparedRead {
  std::string path_text;
  agent::prepare::ResolvedPath resolved;
  std::uint64_t start_line = 1;
  std::uint64_t max_lines = 200;
  bool sensitive = false;
  bool needs_approval = false;
};

PreparedCall prepare_call(const ToolCall& call, const ReadCallContext& context);

std::variant<contract::ToolSpec, nlohmann::json> find_tool(std::string_view name,
                                                           contract::ToolSwitches switches);
std::variant<std::string, nlohmann::json> path_arg(const nlohmann::json& input);
std::variant<std::uint64_t, nlohmann::json> int_arg(const nlohmann::json& input, std::string_view name,
                                                    std::uint64_t max, std::uint64_t fallback);
std::variant<PreparedRead, nlohmann::json> check_file_tool_args(const nlohmann::json& input,
                                                                const ReadCallContext& context);
// True when the file name counts as sensitive (a word from the fixed list, or "key" as a word).
bool is_sensitive_file_name(std::string_view name);

// The reversible flag, or the message of the first rule that fails.
std::variant<bool, std::string> check_op_params(std::string_view op_id, const nlohmann::json& params);
std::optional<std::string> op_param_text(const nlohmann::json& params, std::string_view name);
std::optional<std::string> op_param_choice(const nlohmann::json& params, std::string_view name,
                                           std::initializer_list<std::string_view> choices);
bool enum_contains(const nlohmann::json& values, std::string_view text);
std::optional<std::string> first_unknown_key(const nlohmann::json& object,
                                             const std::vector<std::string_view>& names);
std::optional<std::string> str_member(const nlohmann::json& object, std::string_view name);
std::optional<std::string> env_path_value(const own_endpoint::ToolEnv& env);

}  // namespace tv4::agent::prepare
