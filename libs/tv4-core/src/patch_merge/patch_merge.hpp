#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_editor/patch_entry.hpp"

namespace tv4::patch_merge {

using config_editor::PatchEntry;

enum class ApplyMode { Merge = 0, KeepExisting = 1, Overwrite = 2 };
enum class FileFormat { Json, Toml, Yaml };

struct ApplyResult {
  std::vector<PatchEntry> entries;  // what the editor should still write
  std::vector<std::string> notes;   // entries left out because of a shape conflict
};

// Decides, against what the target already holds, what each entry writes:
// merged host, permission and named lists, merged objects, the user's own
// protected values kept, and nothing where the file already holds the value.
// A non-empty host_list is merged into no_proxy values. Never fails: an
// unreadable target counts as empty.
ApplyResult apply_patches(const std::filesystem::path& target, const std::vector<PatchEntry>& entries,
                          ApplyMode mode, const std::string& host_list, FileFormat format);

// "{type}: applied {n} patch(es) to {target}" or "{type}: {target} already has
// every entry", followed by " (kept as is: ...)" when there are notes.
std::string summary_line(std::string_view action_type, const std::string& target, const ApplyResult& result);

// Comma-separated host lists: the base as written, then the addition's hosts
// that it lacks (compared trimmed and ignoring case), no spaces added.
std::string merge_host_lists(std::string_view base, std::string_view addition);
// Deep merge of two objects: new keys added, nested objects merged, no_proxy
// strings merged, protected keys keep the existing value.
nlohmann::json merge_objects(const nlohmann::json& existing, const nlohmann::json& added);

bool is_credential_key(std::string_view key);
bool is_protected_key(std::string_view key);
// The last non-empty piece of a path split at "/" and ".".
std::string last_path_segment(std::string_view path);

// Equality that keeps unsigned, signed and float numbers apart (1 is not 1.0).
bool deep_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace tv4::patch_merge
