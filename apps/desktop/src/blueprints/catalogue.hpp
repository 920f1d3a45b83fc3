#pragma once

// The records of the signed catalogue payload, as its author writes them.
// Reading is strict where it matters (a repeated, mistyped or out-of-list
// member refuses the whole catalogue) and lenient elsewhere (members a record
// does not name are skipped unread).

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blueprint/actions.hpp"

namespace tv4::blueprints {

struct RawPatchItem {
  std::optional<std::string> pointer;
  std::optional<std::string> dotted_key;
  std::optional<std::string> path;
  std::optional<std::string> key;
  std::optional<nlohmann::json> value;  // a JSON null reads as none
  bool remove = false;

  bool operator==(const RawPatchItem&) const = default;
};

struct RawBlueprintAction {
  std::string type;
  std::optional<blueprint::ActionPhase> phase;
  std::vector<std::string> paths;
  std::vector<std::string> files;
  std::optional<runtime::RuntimeKind> runtime;
  std::optional<std::string> min_version;
  std::optional<std::string> package;
  std::optional<std::string> version;
  std::optional<bool> global;
  std::optional<std::string> shim_name;
  std::optional<std::string> url;
  std::optional<std::string> winget_id;
  std::optional<std::string> msstore_id;
  std::optional<std::string> vscode_extension_id;
  std::optional<std::string> editor_cli;
  std::optional<std::string> dest;
  std::optional<std::string> target_path;
  std::optional<std::string> archive_format;
  std::optional<std::string> sha256;
  std::vector<std::string> binaries;
  std::optional<std::string> binary_name;
  std::optional<std::string> target_dir;
  std::optional<std::string> dest_dir;
  std::optional<std::string> source_path;
  std::optional<std::string> path;
  std::vector<RawPatchItem> patches;
  std::vector<std::string> strip_keys;
  std::optional<std::string> content;
  std::optional<std::string> template_rel;
  std::optional<std::string> mode;
  std::optional<std::string> section_id;
  // The systems the action runs on; empty: every system.
  std::vector<std::string> os;
  // Where the tool keeps the file on Linux when that differs from the mapping
  // of %APPDATA% and %LOCALAPPDATA% onto the XDG bases.
  std::optional<std::string> linux_path;
  std::vector<std::string> linux_paths;
  // check_program: a program the entry's result needs, and what it is for.
  std::optional<std::string> program;
  std::optional<std::string> note;

  bool operator==(const RawBlueprintAction&) const = default;
};

// One app or preset; the list it comes from decides which.
struct RawBlueprintEntry {
  std::string id;
  std::string kind = "app";
  std::string version = "2.1.0";
  nlohmann::json title;  // null when absent
  std::optional<nlohmann::json> summary;
  std::vector<std::string> supported_os;
  std::vector<std::string> depends_on;
  std::vector<std::string> conflicts_with;
  std::vector<RawBlueprintAction> actions;

  bool operator==(const RawBlueprintEntry&) const = default;
};

struct RawTemplateEntry {
  std::string content_utf8;
  std::string sha256;  // empty: unchecked

  bool operator==(const RawTemplateEntry&) const = default;
};

// Template path ("templates/worktree/t3.json") to its file; of two entries
// with one path the later wins.
using TemplateMap = std::map<std::string, RawTemplateEntry, std::less<>>;

struct RawSignedManifest {
  std::string schema_version;
  std::string manifest_version;
  std::string key_id;
  std::vector<RawBlueprintEntry> apps;
  std::vector<RawBlueprintEntry> presets;
  TemplateMap templates;

  bool operator==(const RawSignedManifest&) const = default;
};

// Reads one payload object. The error text is the reader's own, with the line
// and column of the fault.
std::expected<RawSignedManifest, std::string> read_manifest_payload(std::string_view text);

}  // namespace tv4::blueprints
