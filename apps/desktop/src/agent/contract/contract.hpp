#pragma once
// The agent tool contract: one JSON document compiled into the program that
// names the tools the cloud assistant may call and carries the allow-lists the
// local side enforces. Every record is read strictly: an unknown, repeated or
// missing field fails the whole contract.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv4::agent::contract {

struct ToolDef {
  std::string name;
  std::string description;
  std::string risk;
  bool log_summary = false;
  bool advanced = false;
  nlohmann::json input_schema;
};

struct KeyRule {
  std::optional<std::string> pattern;
  std::optional<std::vector<std::string>> enum_values;
  std::optional<std::pair<std::int64_t, std::int64_t>> integer;
  bool boolean = false;
  bool as_string = false;
};

struct EditFileRule {
  std::string id;
  std::string app_id;
  std::string path;
  std::string format;
  std::map<std::string, KeyRule> keys;
};

struct EditConfigTable {
  std::vector<EditFileRule> files;
  std::vector<std::string> never_keys;
  std::vector<std::string> never_key_substrings;
  std::vector<std::string> never_files;
};

struct ParamRule {
  std::optional<std::string> list;
  std::optional<std::vector<std::string>> enum_values;
  std::optional<std::string> pattern;
  std::optional<std::map<std::string, ParamRule>> by_key;
};

struct TemplateDef {
  std::vector<std::string> os;
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, ParamRule> params;
  std::optional<std::vector<std::string>> read_old;
  bool reversible = false;
  std::optional<std::uint64_t> timeout_s;
  std::optional<std::string> watch;
};

struct DiagnosticsTable {
  std::vector<std::string> checks;
  std::string which_target_pattern;
  std::vector<std::string> version_tools;
  std::vector<std::string> npm_config_keys;
  std::vector<std::string> git_config_keys;
};

struct GetEnvTable {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> redact_values;
};

struct ToolContract {
  std::uint32_t version = 0;
  std::vector<ToolDef> tools;
  EditConfigTable edit_config;
  DiagnosticsTable diagnostics;
  std::map<std::string, TemplateDef> templates;
  std::map<std::string, std::vector<std::string>> lists;
  std::vector<std::string> net_check_allow_hosts;
  GetEnvTable get_env;

  // The tools entry of that exact name, or nullptr.
  const ToolDef* find_tool(std::string_view name) const;
};

// The compiled-in contract text.
std::string_view contract_text();

// Parses a contract text; the error names the record path and the fault.
std::expected<ToolContract, std::string> parse_contract(std::string_view text);

// One-time parse of a text, shared by every caller. A failed parse stays
// failed: every access throws the same error, whose message ends in
// " must parse".
class ContractOnce {
 public:
  explicit ContractOnce(std::string_view text) : text_(text) {}
  const ToolContract& get();
  int parse_count() const { return parses_; }

 private:
  std::string_view text_;
  std::once_flag once_;
  std::optional<std::expected<ToolContract, std::string>> parsed_;
  int parses_ = 0;
};

// The process-wide parsed contract.
const ToolContract& tool_contract();

}  // namespace tv4::agent::contract
