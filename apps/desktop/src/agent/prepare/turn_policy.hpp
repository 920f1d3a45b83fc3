#pragma once
// The path policy and tool environment one agent turn runs in: built once at
// the turn's first batch of tool calls and shared read-only by every call.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepare/path_policy.hpp"
#include "own_endpoint/tool_env.hpp"
#include "state/desktop_state.hpp"

namespace tv4::agent::prepare {

inline constexpr std::string_view kSandboxHomeName = "agent-tools-home";

PathPolicy build_path_policy(std::string_view home, std::string_view app_data_dir,
                             const std::vector<std::string>& program_folders);
void add_tool_dir(PathPolicy& policy, std::uint8_t kind, std::string_view folder);
std::string canonical_text(std::string_view text);
std::optional<std::string> canonical_if_moved(std::string_view text);

// Sandbox mode (real_env false) roots everything at the private home inside
// the data folder; only that subtree leaves our data's protection.
PathPolicy turn_path_policy(const std::filesystem::path& app_data_dir, bool real_env,
                            const own_endpoint::ToolEnv& env,
                            const std::vector<std::string>& program_folders);

}  // namespace tv4::agent::prepare

namespace tv4::agent::prepare {

struct TurnEnvironment {
  std::shared_ptr<const agent::prepare::PathPolicy> policy;
  std::shared_ptr<const own_endpoint::ToolEnv> env;
  std::shared_ptr<const std::map<std::string, state::DetectedHostTool>> detected_tools;
};

// `detected_tools` is the caller's copy of the desktop state's list, taken
// under its lock. Never fails.
TurnEnvironment build_turn_environment(const std::filesystem::path& app_data_dir, bool real_env,
                                       std::map<std::string, state::DetectedHostTool> detected_tools);

}  // namespace tv4::agent::prepare
