#pragma once
// Where known AI tools keep their main configuration, and reading one such
// file as a JSON value: at most 256 KiB, opened only after the path policy's
// identity check, YAML with anchors or aliases refused.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/prepare/prepare.hpp"
#include "own_endpoint/tool_env.hpp"

namespace tv4::agent::tools::sys {

inline constexpr std::size_t kConfigMaxBytes = 262'144;

// The folder a desktop application of that name keeps its settings in on
// the environment's system (platform::app_config_dir).
std::filesystem::path app_data_dir(const own_endpoint::ToolEnv& env, std::string_view name);
// `relative` split at "/" and appended piece by piece.
std::filesystem::path join_relative(std::filesystem::path folder, std::string_view relative);

// Best first; none for an id without known locations.
std::optional<std::vector<std::filesystem::path>> tool_config_locations(std::string_view app_id,
                                                                        const own_endpoint::ToolEnv& env);
// The first candidate that is UTF-8, passes the path syntax check and
// exists; else the first. `candidates` is not empty.
std::filesystem::path first_existing_path(const std::vector<std::filesystem::path>& candidates);
// "json", "jsonc", "toml" or "yaml" by the last component's extension.
std::string config_format(const std::filesystem::path& path);

// ReadCallContext::config_locations over this environment (no list for
// unknown ids).
std::function<std::vector<std::filesystem::path>(std::string_view)> config_locations(
    own_endpoint::ToolEnv env);

struct ParseFailure {};
struct ConfigError {
  nlohmann::json error;  // the agent tool error value
};
using ConfigRead = std::variant<nlohmann::json, ParseFailure, ConfigError>;

ConfigRead read_tool_config_file(const agent::prepare::ResolvedPath& resolved, std::string_view format,
                                 const agent::prepare::PathPolicy& policy);

}  // namespace tv4::agent::tools::sys

namespace tv4::agent::tools {

nlohmann::json read_tool_config(const nlohmann::json& input, const prepare::ReadCallContext& context);

}  // namespace tv4::agent::tools
