#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/kind.hpp"

namespace tv4::blueprint {

enum class ActionPhase { InstallAndEnv, BindApiCredentials };

std::string_view action_phase_name(ActionPhase phase);
std::optional<ActionPhase> parse_action_phase(std::string_view name);

struct PatchEntryItem {
  std::string path;
  nlohmann::json value;  // null when absent
  bool remove = false;

  bool operator==(const PatchEntryItem&) const = default;
};

// The patch payload keeps the shape it was given: an object (sorted by key,
// which std::map gives) or a list in list order.
struct PatchSet {
  using Object = std::map<std::string, nlohmann::json>;
  using List = std::vector<PatchEntryItem>;
  std::variant<Object, List> entries;

  bool is_object() const { return std::holds_alternative<Object>(entries); }
  bool operator==(const PatchSet&) const = default;
};

struct BackupSnapshot {
  std::vector<std::string> files;
  bool operator==(const BackupSnapshot&) const = default;
};
struct EnsureRuntime {
  runtime::RuntimeKind runtime = runtime::RuntimeKind::Node;
  std::optional<std::string> min_version;
  bool operator==(const EnsureRuntime&) const = default;
};
struct InstallNpmPackage {
  std::string package;
  std::optional<std::string> version;
  std::optional<bool> global;
  std::optional<std::string> shim_name;
  bool operator==(const InstallNpmPackage&) const = default;
};
struct DownloadAsset {
  std::string url;
  std::string dest;
  std::optional<std::string> sha256;
  std::optional<std::string> winget_id;
  std::optional<std::string> msstore_id;
  std::optional<std::string> vscode_extension_id;
  std::optional<std::string> editor_cli;
  bool operator==(const DownloadAsset&) const = default;
};
struct SyncPortableBin {
  std::string binary_name;
  std::string dest_dir;
  std::optional<std::string> source_path;
  bool operator==(const SyncPortableBin&) const = default;
};
struct PatchJsonc {
  std::string path;
  PatchSet patches;
  bool operator==(const PatchJsonc&) const = default;
};
struct PatchToml {
  std::string path;
  PatchSet patches;
  bool operator==(const PatchToml&) const = default;
};
struct PatchYaml {
  std::string path;
  PatchSet patches;
  bool operator==(const PatchYaml&) const = default;
};
struct WriteTemplateFile {
  std::string path;
  std::string content;
  std::optional<std::string> mode;
  std::optional<std::string> section_id;
  bool operator==(const WriteTemplateFile&) const = default;
};

// Whether an action binds API credentials: unset means "compute from the JSON form".
enum class CredentialFlag { Unset, No, Yes };

// One executable action. The JSON form is tagged by "type" and writes every
// field in declaration order, absent optionals as null; the credential flag
// lives only in memory.
struct BlueprintActionKind {
  using Variant = std::variant<BackupSnapshot, EnsureRuntime, InstallNpmPackage, DownloadAsset,
                               SyncPortableBin, PatchJsonc, PatchToml, PatchYaml, WriteTemplateFile>;
  Variant action;
  CredentialFlag credentials = CredentialFlag::Unset;

  std::string_view type_name() const;
  nlohmann::ordered_json to_json() const;

  bool operator==(const BlueprintActionKind&) const = default;
};

nlohmann::ordered_json patch_set_to_json(const PatchSet& patches);

// One display step of an install plan.
struct PlanStep {
  std::string step;  // "snapshot", "verify_env", "install_pkg" or "write_config"
  std::string action;
  std::string label;

  nlohmann::ordered_json to_json() const;
  bool operator==(const PlanStep&) const = default;
};

// One progress line of a running action; status is always "running".
struct RunningStep {
  std::string step;
  std::string action;
  std::string status = "running";
  std::string detail;

  nlohmann::ordered_json to_json() const;
  bool operator==(const RunningStep&) const = default;
};

// The context of one install or preset run, lent read-only to every action.
struct ExecContext {
  std::filesystem::path sandbox_root;
  std::string mirror_region = "global";
  std::vector<std::string> active_blueprints;
  std::optional<std::filesystem::path> npm_cache_override;
  std::chrono::milliseconds npm_idle_timeout{120'000};
  std::chrono::milliseconds npm_total_timeout{900'000};
  std::chrono::milliseconds npm_activity_interval{3'000};
  std::chrono::milliseconds npm_kill_grace{15'000};
  std::map<std::string, std::string> vars;
  bool offline = false;
  bool windows_target = false;
  bool keep_existing = false;
  bool shims_on_path = true;
};

ExecContext exec_context_new(std::filesystem::path sandbox_root);

}  // namespace tv4::blueprint
