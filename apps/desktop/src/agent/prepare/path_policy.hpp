#pragma once
// What the assistant may see on disk: plain absolute paths only, links
// resolved, every location given an access level, and whole classes of
// places (credentials, browser profiles, chats, wallets, histories, our own
// data) never opened. Files are opened only after their identity is checked
// again, so nothing swapped in between resolving and reading gets through.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "own_endpoint/tool_env.hpp"

namespace tv4::agent::prepare {

enum class PathRejection : std::uint8_t {
  NotAbsolute,
  Unc,
  VerbatimPrefix,
  DeviceNamespace,
  GlobalRoot,
  Wsl,
  DeviceName,
  AlternateStream,
  TrailingDotOrSpace,
  NotFound,
};

enum class ProtectedClass : std::uint8_t {
  Credentials,
  Browser,
  Chat,
  Wallet,
  AiHistory,
  ShellHistory,
  Tolvane,
  System,
  Recent,
};
std::string_view class_name(ProtectedClass c);

enum class PrefixKind : std::uint8_t { Drive, Rooted, Relative };

struct PathKey {
  PrefixKind prefix = PrefixKind::Relative;
  char drive = 0;
  std::vector<std::string> components;
  bool operator==(const PathKey& o) const {
    return prefix == o.prefix && (prefix != PrefixKind::Drive || drive == o.drive) &&
           components == o.components;
  }
  // `other` lies inside or at this key.
  bool contains(const PathKey& other) const;
  bool strictly_contains(const PathKey& other) const;
};

// 0 protected, 1 open, 2 personal, 3 other; the detail says which kind.
struct AccessLevel {
  std::uint8_t level = 3;
  std::uint8_t detail = 0;
  bool operator==(const AccessLevel& o) const {
    return level == o.level && (level == 3 || detail == o.detail);
  }
};

inline constexpr std::uint8_t kOpenToolConfig = 0;
inline constexpr std::uint8_t kOpenProgramFile = 1;
inline constexpr std::uint8_t kOpenDevConfig = 2;
inline constexpr std::uint8_t kOpenToolLog = 3;

struct PolicyKeys;

struct PathPolicy {
  std::string home;
  std::string app_data_dir;
  // A folder inside the data folder that is not ours to guard (the sandbox
  // home); only that subtree leaves the Tolvane class.
  std::string app_data_exempt;
  std::vector<std::pair<std::uint8_t, std::string>> personal_folders;
  std::vector<std::pair<std::uint8_t, std::string>> tool_dirs;
  std::vector<std::string> tool_config_files;
  std::vector<std::string> program_roots;
  std::vector<std::string> dev_config_files;
  std::vector<std::string> tool_log_dirs;
  std::vector<std::string> extra_homes;
  std::vector<std::pair<ProtectedClass, std::string>> protected_targets;
  std::vector<std::pair<std::uint8_t, std::string>> extra_tool_dirs;
  // The keys of the entries above, made by `cache_policy_keys`. Each cached
  // key remembers its text and serves only while the entry still holds that
  // text, so an entry changed later is keyed afresh, never through a stale key.
  std::shared_ptr<const PolicyKeys> keys;
};

// Keys every entry of the policy once, for the classification of many paths;
// call again after changing the policy (until then the changed entries are
// keyed on every use).
void cache_policy_keys(PathPolicy& policy);

struct ResolvedPath {
  std::string canonical;
  std::optional<std::string> identity;
  AccessLevel access;
  bool is_folder = false;
  bool is_regular_file = false;
};

using MarkerTest = std::function<bool(const std::string& folder, std::string_view name)>;

std::optional<PathRejection> check_path_syntax(std::string_view text);
std::expected<std::string, PathRejection> strip_verbatim_prefix(std::string_view text);
std::string normalize_path_text(std::string_view text);
PathKey path_key_from_bytes(std::string_view bytes);
std::size_t home_depth(const PathKey& key, const PathPolicy& policy);
std::optional<ProtectedClass> classify_protected(const PathKey& key, std::size_t depth,
                                                 const PathPolicy& policy);
AccessLevel access_level(std::string_view text, const PathPolicy& policy, const MarkerTest& marker);
bool is_usable_program_root(std::string_view folder, const PathPolicy& policy);
std::expected<ResolvedPath, PathRejection> resolve_path_kind(std::string_view text, const PathPolicy& policy);
// Refusals carry the agent tool error value.
std::expected<ResolvedPath, nlohmann::json> resolve_path(std::string_view text, const PathPolicy& policy);

// The open file descriptor, or the reason it may not be read.
struct IdentityError {
  std::string message;
};
std::expected<int, IdentityError> recheck_identity(const ResolvedPath& resolved, const PathPolicy& policy);

std::optional<std::string> file_identity(const std::string& path);
std::string display_path(std::string_view path, std::string_view home);
bool is_symlink(const std::string& path);
// Both texts normalised; compared lower-cased when the tool environment is Windows.
bool same_path(std::string_view a, std::string_view b, const own_endpoint::ToolEnv& env);
// Configuration edits may target the path: strictly inside a home folder, or
// a tool configuration file of the open level.
bool is_edit_location(std::string_view path, const PathPolicy& policy, const own_endpoint::ToolEnv& env);
bool yaml_has_no_anchors(std::string_view text);

bool is_valid_utf8(std::string_view s);
// The protection pattern groups in table order, as pattern texts.
std::vector<std::pair<ProtectedClass, std::vector<std::string>>> protection_pattern_groups();

bool regular_file_marker(const std::string& folder, std::string_view name);

nlohmann::json path_error(PathRejection kind);
nlohmann::json protected_path_error();
nlohmann::json not_a_file_error();
nlohmann::json read_failed_error(std::string_view message);

}  // namespace tv4::agent::prepare
