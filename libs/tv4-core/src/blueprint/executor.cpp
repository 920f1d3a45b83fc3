/*
 * Divides a blueprint's actions between an install phase and a credential-binding phase, describes
 * them for display and runs them. partition_actions tests the action as a whole with
 * touches_credentials first; a patch that passes is then divided entry by entry through
 * split_patch_action, where classify_patch_entry decides the side of each entry. plan_step and
 * execute_action both visit the action variant: the first turns an action into a step name and
 * label, the second hands it to its handler together with one ActionRun. Paths are expanded from
 * the caller's variables, and nothing is kept here between calls.
 */
#include "blueprint/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "blueprint/behaviours.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace tv4::blueprint {

namespace fs = std::filesystem;

namespace {

// Searched as plain substrings, case-sensitively, in the JSON text of a whole action, so a marker
// counts in a key as well as in a value. The entries left open, such as "${LOCAL_GW_", match every
// variable that begins that way.
constexpr std::array<std::string_view, 11> kCredentialMarkers = {
    "${LOCAL_GW_",         "%LOCAL_GW_",           "${TV4_API_KEY}",    "${TV4_GATEWAY_API_KEY}",
    "${UPSTREAM_API_KEY}", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
    "ANTHROPIC_BASE_URL",  "OPENAI_BASE_URL",      "127.0.0.1:15790",
};

// Compared exactly, case included, with the last segment of a patch key. Unlike the suffixes
// below, these names bind even when the value is a boolean.
constexpr std::array<std::string_view, 8> kBindKeyNames = {
    "model",          "small_model",    "default_model",
    "model_provider", "provider",       "cli_auth_credentials_store",
    "auth_mode",      "deploymentmode",
};

// Written without separators because is_secret_like strips everything but letters and digits
// before comparing: "base_url" is tested as "BASEURL".
constexpr std::array<std::string_view, 11> kSecretSuffixes = {
    "BASEURL", "APIURL",   "APIBASE", "ENDPOINT", "KEY",      "TOKEN",
    "SECRET",  "PASSWORD", "MODEL",   "MODELS",   "PROVIDER",
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Works on an upper-case copy. The ANTHROPIC_ prefix is tested while the underscore is still
// there; the suffixes are tested after punctuation is gone. "api-key" becomes "APIKEY" and matches
// KEY, while "max_tokens" becomes "MAXTOKENS" and matches nothing, since TOKEN must stand at the
// very end.
bool is_secret_like(std::string_view segment) {
  std::string upper(text::trim(segment));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.starts_with("ANTHROPIC_")) return true;
  std::string alnum;
  for (char c : upper) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) alnum.push_back(c);
  }
  return std::ranges::any_of(kSecretSuffixes, [&](std::string_view suf) { return ends_with(alnum, suf); });
}

// A JSON text that never throws: invalid UTF-8 inside strings is replaced.
std::string json_text(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sorts the entries of one patch into two new patches for the same path and keeps the form they
// came in, object or list. With the entries "theme" and "model", "theme" goes to the install half
// and "model" to the bind half. A patch without entries yields neither half, so partition_actions
// adds nothing for it.
template <class Patch>
SplitPatch split_patch(const Patch& action, CredentialFlag flag) {
  PatchSet install_set;
  PatchSet bind_set;
  std::size_t install_count = 0;
  std::size_t bind_count = 0;
  if (const auto* obj = std::get_if<PatchSet::Object>(&action.patches.entries)) {
    PatchSet::Object in;
    PatchSet::Object out;
    for (const auto& [key, value] : *obj) {
      (classify_patch_entry(key, &value) ? out : in).emplace(key, value);
    }
    // The sizes are read before the containers are moved away, because a moved-from container says
    // nothing reliable about what it held.
    install_count = in.size();
    bind_count = out.size();
    install_set.entries = std::move(in);
    bind_set.entries = std::move(out);
  } else {
    PatchSet::List in;
    PatchSet::List out;
    for (const auto& item : std::get<PatchSet::List>(action.patches.entries)) {
      (classify_patch_entry(item.path, &item.value) ? out : in).push_back(item);
    }
    install_count = in.size();
    bind_count = out.size();
    install_set.entries = std::move(in);
    bind_set.entries = std::move(out);
  }
  SplitPatch result;
  if (install_count > 0) {
    result.install = BlueprintActionKind{Patch{action.path, std::move(install_set)}, flag};
  }
  // The bind half is marked Yes, so touches_credentials recognises it at once if it is tested
  // again. The install half keeps the flag of the original action.
  if (bind_count > 0) {
    result.bind = BlueprintActionKind{Patch{action.path, std::move(bind_set)}, CredentialFlag::Yes};
  }
  return result;
}

std::string npm_spec(const InstallNpmPackage& a) {
  if (a.version && !a.version->empty()) return fmt::format("{}@{}", a.package, *a.version);
  return a.package;
}

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

std::expected<void, fsio::IoError> make_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fsio::IoError::from_errno(ec.value(), fmt::format("failed to create {}", dir.string())));
  return {};
}

std::expected<void, fsio::IoError> ensure_sandbox_dirs(const fs::path& root) {
  const fs::path dirs[] = {
      root,
      paths::runtimes_dir(root),
      paths::uv_runtime_dir(root),
      paths::node_runtime_dir(root),
      paths::mingit_runtime_dir(root),
      paths::shims_dir(root),
      root / "snapshots",
      paths::config_dir(root),
      paths::cache_dir(root),
  };
  // Directories made before a failure stay in place. A later call passes over them, since an
  // existing directory is no error.
  for (const auto& dir : dirs) {
    if (auto made = make_dir_all(dir); !made) return made;
  }
  return {};
}

// An explicit Yes or No on the action settles the question. Only an action without either is
// turned into JSON text and searched for the markers.
bool touches_credentials(const BlueprintActionKind& action) {
  if (action.credentials == CredentialFlag::Yes) return true;
  if (action.credentials == CredentialFlag::No) return false;
  std::string text;
  try {
    text = action.to_json().dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on invalid UTF-8 with its default error handler. Such an action counts as having
    // no marker; if it is a patch, partition_actions still judges its entries one by one.
    return false;
  }
  return std::ranges::any_of(kCredentialMarkers,
                             [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

// Looks at the key's segments first and at the value last. For "/providers/acme/apiKey" the
// segments are "providers", "acme" and "apiKey"; the last one is tested as "APIKEY", ends in KEY
// and so belongs to binding.
bool classify_patch_entry(std::string_view key, const nlohmann::json* value) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the end of the key closes the final
  // segment. Empty segments, from a leading slash or a doubled separator, are dropped.
  for (std::size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '/' || key[i] == '.') {
      if (i > start) segments.push_back(key.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string_view last = segments.empty() ? std::string_view{} : segments.back();

  if (std::ranges::find(kBindKeyNames, last) != kBindKeyNames.end()) return true;
  // Here any segment counts, not just the last, so everything below a "models" table binds with
  // it. The exception for "language_models" holds for this test alone: as the last segment it
  // still matches the MODELS suffix below, unless the value is a boolean.
  if (std::ranges::any_of(
          segments, [](std::string_view s) { return ends_with(s, "models") && s != "language_models"; })) {
    return true;
  }
  // A boolean under a secret-looking name, such as "require_api_key": true, is a switch and holds
  // no secret. A missing value is not a boolean, so the name alone decides.
  const bool boolean_value = value != nullptr && value->is_boolean();
  if (is_secret_like(last) && !boolean_value) return true;
  // An entry that mentions "tv4_" in its key, or anywhere in the JSON text of its value, nested
  // keys included, goes to binding.
  if (key.find("tv4_") != std::string_view::npos) return true;
  return value != nullptr && json_text(*value).find("tv4_") != std::string::npos;
}

SplitPatch split_patch_action(const BlueprintActionKind& action) {
  const CredentialFlag flag = action.credentials;
  return std::visit(
      [&](const auto& a) -> SplitPatch {
        using T = std::decay_t<decltype(a)>;
        // The test must be made at compile time: split_patch reads a patches member and builds a
        // new patch of the same type, which would not compile for every other action type.
        if constexpr (std::is_same_v<T, PatchJsonc> || std::is_same_v<T, PatchToml> ||
                      std::is_same_v<T, PatchYaml>) {
          return split_patch(a, flag);
        } else {
          return SplitPatch{action, std::nullopt};
        }
      },
      action.action);
}

PartitionedActions partition_actions(const ActionList& actions) {
  PartitionedActions out;
  for (const auto& action : actions) {
    // A patch without a flag that contains a marker anywhere goes to binding undivided, along with
    // its harmless entries.
    if (touches_credentials(action)) {
      out.bind.push_back(action);
      continue;
    }
    // Patches marked No get here too and are still divided by entry, so the flag does not keep a
    // "model" entry in the install phase.
    const bool is_patch = std::holds_alternative<PatchJsonc>(action.action) ||
                          std::holds_alternative<PatchToml>(action.action) ||
                          std::holds_alternative<PatchYaml>(action.action);
    if (!is_patch) {
      out.install.push_back(action);
      continue;
    }
    auto halves = split_patch_action(action);
    if (halves.install) out.install.push_back(std::move(*halves.install));
    if (halves.bind) out.bind.push_back(std::move(*halves.bind));
  }
  return out;
}

std::string resolve_target_path(std::string_view path, const std::map<std::string, std::string>& vars) {
  // Expansion comes first so that backslashes brought in by a variable's value are turned as well.
  std::string out = paths::expand_placeholders(path, vars);
  std::ranges::replace(out, '\\', '/');
  return out;
}

std::vector<std::string> collect_snapshot_targets(const ActionList& actions,
                                                  const std::map<std::string, std::string>& vars) {
  std::vector<std::string> targets;
  // Repeats are found after resolving, so "a\b.json" and "a/b.json" count as one file. The linear
  // search keeps the order of first appearance.
  auto add = [&](const std::string& path) {
    std::string resolved = resolve_target_path(path, vars);
    if (std::ranges::find(targets, resolved) == targets.end()) targets.push_back(std::move(resolved));
  };
  for (const auto& action : actions) {
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, BackupSnapshot>) {
            for (const auto& f : a.files) add(f);
          } else if constexpr (std::is_same_v<T, PatchJsonc> || std::is_same_v<T, PatchToml> ||
                               std::is_same_v<T, PatchYaml> || std::is_same_v<T, WriteTemplateFile>) {
            add(a.path);
          }
        },
        action.action);
  }
  return targets;
}

// The visitor returns the step name and the label as a pair. It needs an overload for each action
// type in the variant, so a new type does not compile until it is described here.
PlanStep plan_step(const BlueprintActionKind& action, const std::map<std::string, std::string>& vars) {
  struct Visitor {
    const std::map<std::string, std::string>& vars;
    std::string expand(const std::string& text) const { return paths::expand_placeholders(text, vars); }
    std::pair<std::string, std::string> operator()(const BackupSnapshot& a) const {
      return {"snapshot",
              fmt::format("Creating SHA-256 restore snapshot ({} target file(s))", a.files.size())};
    }
    std::pair<std::string, std::string> operator()(const EnsureRuntime& a) const {
      // A minimum of "22.16" adds " (>= 22.16)" to the label; without one nothing is added.
      const std::string min = a.min_version ? fmt::format(" (>= {})", *a.min_version) : std::string{};
      return {"verify_env", fmt::format("Checking {} runtime{}", runtime_kind_display(a.runtime), min)};
    }
    std::pair<std::string, std::string> operator()(const InstallNpmPackage& a) const {
      return {"install_pkg", fmt::format("npm install {}", npm_spec(a))};
    }
    std::pair<std::string, std::string> operator()(const DownloadAsset& a) const {
      // The first source that is set wins, in the order winget, Microsoft Store, VS Code
      // extension, destination, address. An id that is present but empty counts as absent. An
      // asset with both a winget id and a destination is therefore shown as a winget install.
      if (non_empty(a.winget_id)) return {"install_pkg", fmt::format("winget install {}", *a.winget_id)};
      if (non_empty(a.msstore_id)) return {"install_pkg", fmt::format("msstore install {}", *a.msstore_id)};
      if (non_empty(a.vscode_extension_id)) {
        return {"install_pkg", fmt::format("Install VS Code extension {}", *a.vscode_extension_id)};
      }
      if (!a.dest.empty()) return {"install_pkg", fmt::format("Download asset -> {}", expand(a.dest))};
      return {"install_pkg", fmt::format("Download asset from {}", a.url)};
    }
    std::pair<std::string, std::string> operator()(const SyncPortableBin& a) const {
      return {"install_pkg", fmt::format("Sync portable binary {}", a.binary_name)};
    }
    std::pair<std::string, std::string> operator()(const PatchJsonc& a) const {
      return {"write_config", fmt::format("Patch JSONC (UTF-8 no BOM): {}", expand(a.path))};
    }
    std::pair<std::string, std::string> operator()(const PatchToml& a) const {
      return {"write_config", fmt::format("Patch TOML (lossless): {}", expand(a.path))};
    }
    std::pair<std::string, std::string> operator()(const PatchYaml& a) const {
      return {"write_config", fmt::format("Patch YAML (lossless): {}", expand(a.path))};
    }
    std::pair<std::string, std::string> operator()(const WriteTemplateFile& a) const {
      return {"write_config", fmt::format("Write template file: {}", expand(a.path))};
    }
  };
  auto [step, label] = std::visit(Visitor{vars}, action.action);
  return PlanStep{std::move(step), std::string(action.type_name()), std::move(label)};
}

RunningStep running_step(std::string step, std::string action, std::string line) {
  RunningStep out;
  out.step = std::move(step);
  out.action = std::move(action);
  out.detail = std::move(line);
  return out;
}

// Gathers the arguments in one ActionRun, so that all handlers share the same two-parameter form.
// The returned text or error is the handler's own, passed on unchanged. A new action type needs an
// overload in Dispatch as well as one in plan_step.
std::expected<std::string, BlueprintError> execute_action(
    std::string_view app_id, const BlueprintActionKind& action, const ExecContext& context,
    const fs::path& snapshot_db, const std::vector<std::string>& run_targets,
    std::optional<std::string>& last_snapshot_id, const ProgressSink& progress, bool& shim_written) {
  ActionRun run{app_id, action, context, snapshot_db, run_targets, last_snapshot_id, progress, shim_written};
  struct Dispatch {
    ActionRun& run;
    ActionResult operator()(const BackupSnapshot& a) const { return run_backup_snapshot(a, run); }
    ActionResult operator()(const EnsureRuntime& a) const { return run_ensure_runtime(a, run); }
    ActionResult operator()(const InstallNpmPackage& a) const { return run_install_npm_package(a, run); }
    ActionResult operator()(const DownloadAsset& a) const { return run_download_asset(a, run); }
    ActionResult operator()(const SyncPortableBin& a) const { return run_sync_portable_bin(a, run); }
    ActionResult operator()(const PatchJsonc& a) const { return run_patch_jsonc(a, run); }
    ActionResult operator()(const PatchToml& a) const { return run_patch_toml(a, run); }
    ActionResult operator()(const PatchYaml& a) const { return run_patch_yaml(a, run); }
    ActionResult operator()(const WriteTemplateFile& a) const { return run_write_template_file(a, run); }
  };
  return std::visit(Dispatch{run}, action.action);
}

}  // namespace tv4::blueprint
