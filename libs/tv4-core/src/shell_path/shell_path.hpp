#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "npm_install/node_version.hpp"

namespace tv4::shell_path {

inline constexpr std::string_view kPathBegin = "__TV4_PATH_BEGIN__";
inline constexpr std::string_view kPathEnd = "__TV4_PATH_END__";

// HOME, else USERPROFILE (each only when set, valid UTF-8 and not blank),
// else the system temporary directory.
std::filesystem::path home_dir();

// Per-user tool directories (none checked for existence), then the nvm
// versions' bin directories in descending path order.
std::vector<std::string> user_bin_dirs(const std::filesystem::path& home);
std::vector<std::string> well_known_bin_dirs();

// Splits a PATH value at ":" and appends each non-empty entry not yet seen.
void split_unique(std::vector<std::string>& list, std::set<std::string>& seen, std::string_view value);

// The PATH printed by the user's login shell ($SHELL, else /bin/zsh), within 3 s.
std::optional<std::string> capture_login_path();

// The inherited entries, then the login shell's, then the user and the
// well-known directories; the inherited value (or "") when an entry holds ":".
std::string merged_path(const std::optional<std::string>& inherited,
                        const std::optional<std::string>& captured, const std::filesystem::path& home);

// Sets the process PATH to the merge. It changes the environment: call it on
// the main thread before any other thread exists.
void apply_login_path();

// The first `node` found on PATH, the user and the well-known directories that
// answers with a version of at least `min_version`.
std::optional<npm_install::NodeRuntime> find_node_binary(const std::optional<std::string>& min_version);

}  // namespace tv4::shell_path
