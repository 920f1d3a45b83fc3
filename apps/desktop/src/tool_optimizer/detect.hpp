#pragma once
// The optimizer's six-tool catalogue and how each tool is found on the
// machine: home directory, configuration paths, footprints, the program
// search, the version command and version numbers.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "runtime/process.hpp"

namespace tv4::tool_optimizer {

struct OptimizerTool {
  std::string_view id;
  std::string_view display_name;
  std::span<const std::string_view> binary_names;
  std::span<const std::string_view> version_args;
  std::string_view upgrade_command;
  std::optional<std::string_view> npm_package;
  std::optional<std::string_view> uv_package;
};

// In the fixed catalogue order.
std::span<const OptimizerTool> tool_catalogue();
// The first row with exactly this id, or nullptr.
const OptimizerTool* find_tool(std::string_view id);

struct ToolDetection {
  bool installed = false;
  std::optional<std::string> version;
  // Where the program was found; empty when it was not.
  std::optional<std::filesystem::path> program;
};

struct ConfigLocation {
  std::filesystem::path full_path;
  std::string display_path;  // starts with "~/"
};

// OpenCode's npm package as a small code.
inline constexpr std::uint8_t kOpencodeAi = 0;
inline constexpr std::uint8_t kOpencodeCli = 1;
inline constexpr std::uint8_t kOpencodeUnknown = 2;
inline constexpr std::uint8_t kOpencodeNotProbed = 255;

inline constexpr std::chrono::milliseconds kVersionLimit{10'000};

// HOME, else USERPROFILE (each when not blank), else the temporary directory.
std::filesystem::path home_dir();
// True when neither HOME nor USERPROFILE gives a home, so home_dir() is only
// the temporary-directory fallback.
bool home_is_fallback();

ConfigLocation tool_config_path(const std::filesystem::path& home, std::string_view tool_id);
bool tool_footprint_exists(const std::filesystem::path& home, std::string_view tool_id);

// The directories searched for a program, in order (duplicates kept).
std::vector<std::filesystem::path> search_dirs();
std::optional<std::filesystem::path> find_tool_binary(std::span<const std::string_view> binary_names);
ToolDetection detect_tool(std::span<const std::string_view> binary_names,
                          std::span<const std::string_view> version_args,
                          std::chrono::milliseconds limit = kVersionLimit);
// The first version-looking token of a version command's output.
std::optional<std::string> version_from_output(std::string_view text);

std::optional<std::string> path_with_tool_dir(const std::filesystem::path& program);
runtime::CommandSpec new_tool_command(const std::filesystem::path& program);
std::optional<std::string> path_env_text(std::string_view path_value);
runtime::CommandSpec set_path_env(runtime::CommandSpec cmd, std::string text);
// new_tool_command with the arguments and, when needed, the program's directory on PATH.
runtime::CommandSpec prepare_tool_command(const std::filesystem::path& program,
                                          std::span<const std::string_view> args);

using VersionTriple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
std::optional<VersionTriple> parse_version(std::string_view text);

std::expected<std::string, std::string> opencode_upgrade_command(std::uint8_t code, std::string_view lang);
// The package, none, or the message of opencode_upgrade_command.
std::expected<std::optional<std::string>, std::string> npm_package_for(std::string_view tool_id,
                                                                       std::uint8_t opencode_code,
                                                                       std::string_view lang);

}  // namespace tv4::tool_optimizer
