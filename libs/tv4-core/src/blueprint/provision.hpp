#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "npm_install/sandbox_node.hpp"

namespace tv4::blueprint {

// Finds Node.js in the sandbox or on the system, or downloads a portable LTS
// release from `node_dist_base`, checks it against its checksum list and puts it
// into the sandbox without losing the npm packages installed there.
std::expected<npm_install::NodeRuntime, std::string> ensure_runtime(
    const std::filesystem::path& sandbox_root, const std::optional<std::string>& min_version, bool offline,
    std::string_view node_dist_base);

// Whether "<name> --version" starts and exits with status 0 (output discarded).
bool command_answers(const std::string& name);

// "darwin-x64", "linux-arm64", ...; an error text for other platforms.
std::expected<std::string, std::string> node_platform();
std::expected<std::string, std::string> node_platform(std::string_view os, std::string_view cpu);

// The greatest LTS release of the release list that is at least the minimum
// (the earlier one on a tie), as its version text with a leading "v".
std::expected<std::string, std::string> choose_node_release(const nlohmann::json& index,
                                                            const std::optional<std::string>& min_version);

// The expected digest of `archive_name` in a SHASUMS256 text.
std::optional<std::string> find_checksum(std::string_view shasums, std::string_view archive_name);

// Deletes the ".tv4-node-*" entries of `runtimes_dir` last changed more than an
// hour before `now`. Errors are ignored.
void remove_stale_scratch(const std::filesystem::path& runtimes_dir, std::filesystem::file_time_type now);

using RenameFn =
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct SwapOutcome {
  std::expected<void, std::string> result;
  // Set when the npm packages could only be saved inside the scratch folder,
  // which therefore must not be removed.
  bool keep_scratch = false;
};

// Replaces runtimes/node with `release_root`, keeping runtimes/node/packages.
// Packages that cannot be put back go to runtimes/packages-recovered-XXXXXX.
SwapOutcome swap_node_runtime(const std::filesystem::path& runtimes_dir, const std::filesystem::path& scratch,
                              const std::filesystem::path& release_root, const RenameFn& rename);

std::error_code plain_rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tv4::blueprint
