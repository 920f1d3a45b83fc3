/*
 * Conversion walks an entry's raw actions once, in order, and collects executor steps, the paths
 * those steps write, the paths to back up and the programs to check for. Paths are normalized
 * before they are collected, so one file named in two actions is listed once. After the loop the
 * calibration record is added as a last step, and the written paths are merged into the backup
 * paths. Only then is the backup step built and placed first, because its list must cover
 * everything that follows it. Incomplete actions are skipped silently, while a refused shim name
 * or a bad template ends the whole conversion with an error text.
 */
#include "blueprints/convert.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "digest/digest.hpp"
#include "runtime/shim_name.hpp"
#include "text/text.hpp"

namespace tv4::blueprints {

namespace {

using blueprint::ActionPhase;
using blueprint::BlueprintActionKind;
using blueprint::PatchSet;

// Ordered and free of repeats (exact byte comparison).
class PathList {
 public:
  // Keeps the first occurrence and its position. The search is linear and compares text, so "/a/b"
  // and "/a//b" count as two paths.
  void add(std::string path) {
    if (std::find(items_.begin(), items_.end(), path) == items_.end()) items_.push_back(std::move(path));
  }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// Lets callers append "/name" without doubling the separator: "${SANDBOX_HOME}/tools//" becomes
// "${SANDBOX_HOME}/tools". The result is a view into the argument, whose text must outlive it.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// An absent path stays absent, so callers can still tell a missing field from one that was given.
std::optional<std::string> normalized(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return normalize_target_path(*path);
}

// Only these exact lower-case names count; an absent or different format is treated as a single
// plain file.
bool is_packaged_archive(const std::optional<std::string>& format) {
  return format && (*format == "zip" || *format == "tar.zst" || *format == "tar.gz");
}

PatchSet patch_list(const RawBlueprintAction& a) {
  return PatchSet{build_patch_entries(a.patches, a.strip_keys)};
}

}  // namespace

// Works on copies, so the blueprint keeps its phases and can be listed again. BindApiCredentials
// becomes Yes and any other given phase No; a step without a phase keeps the flag its action
// already has.
blueprint::ActionList Blueprint::action_list() const {
  blueprint::ActionList out;
  out.reserve(actions.size());
  for (const BlueprintStep& step : actions) {
    BlueprintActionKind action = step.action;
    if (step.phase) {
      action.credentials = *step.phase == ActionPhase::BindApiCredentials ? blueprint::CredentialFlag::Yes
                                                                          : blueprint::CredentialFlag::No;
    }
    out.push_back(std::move(action));
  }
  return out;
}

// Trimming comes first, so " ~/x " is still seen as a home path. Only a leading tilde followed by
// a separator, or a lone tilde, is replaced: "~bob/x" stays as it is. The placeholder is left in
// the text and gets its value later from the run's variables.
std::string normalize_target_path(std::string_view path) {
  const std::string_view p = text::trim(path);
  if (p.starts_with("~/")) return fmt::format("{}/{}", kSandboxHome, p.substr(2));
  if (p.starts_with("~\\")) {
    std::string rest(p.substr(2));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return fmt::format("{}/{}", kSandboxHome, rest);
  }
  if (p == "~") return std::string(kSandboxHome);
  return std::string(p);
}

std::vector<blueprint::PatchEntryItem> build_patch_entries(const std::vector<RawPatchItem>& items,
                                                           const std::vector<std::string>& strip_keys) {
  std::vector<blueprint::PatchEntryItem> out;
  for (const RawPatchItem& item : items) {
    const std::optional<std::string>* location = nullptr;
    // The first field present wins in this order, even when it is blank: an item with a blank
    // pointer and the key "a" is dropped, and does not fall back to the key.
    for (const auto* candidate : {&item.pointer, &item.dotted_key, &item.path, &item.key}) {
      if (candidate->has_value()) {
        location = candidate;
        break;
      }
    }
    if (location == nullptr || text::trim(**location).empty()) continue;
    // The location is stored untrimmed, since trimming only serves the blank test. An item without
    // a value carries a JSON null.
    out.push_back({**location, item.value.value_or(nullptr), item.remove});
  }
  for (const std::string& key : strip_keys) {
    if (text::trim(key).empty()) continue;
    out.push_back({key, nullptr, true});
  }
  return out;
}

std::expected<Blueprint, std::string> convert_entry(const RawBlueprintEntry& entry,
                                                    const TemplateMap& templates, platform::Os os) {
  const std::string_view os_name = platform::os_name(os);
  const bool on_linux = os == platform::Os::linux_os;
  std::vector<ProgramCheck> checks;
  PathList snapshot_targets;
  PathList written_targets;
  std::vector<BlueprintStep> emitted;
  // Wraps an action and appends it with its phase. The phase may be none, which the step keeps.
  auto emit = [&](blueprint::BlueprintActionKind::Variant action, std::optional<ActionPhase> phase) {
    emitted.push_back({BlueprintActionKind{std::move(action)}, phase});
  };

  for (const RawBlueprintAction& raw : entry.actions) {
    // An action that names systems is left out unless this one is among them, before any of its
    // fields are read or checked.
    if (!raw.os.empty() && std::ranges::find(raw.os, os_name) == raw.os.end()) continue;
    // A copy is needed because the Linux locations below overwrite fields, and the entry itself
    // must stay unchanged.
    RawBlueprintAction a = raw;
    if (on_linux && a.linux_path) a.path = a.linux_path;
    if (on_linux && !a.linux_paths.empty()) {
      a.paths = a.linux_paths;
      // The Linux list stands for both path lists, so the original files must go or they would be
      // backed up as well.
      a.files.clear();
    }
    // Runtimes, packages, downloads and portable binaries default to the install phase. Patches
    // and templates pass their own phase on instead, so that none remains none.
    const ActionPhase phase_or_install = a.phase.value_or(ActionPhase::InstallAndEnv);
    if (a.type == "backup_snapshot") {
      // No step is emitted here: the paths join the single backup step built at the end.
      for (const auto* list : {&a.paths, &a.files}) {
        for (const std::string& p : *list) snapshot_targets.add(normalize_target_path(p));
      }
    } else if (a.type == "check_program") {
      if (a.program && !text::trim(*a.program).empty())
        checks.push_back({std::string(text::trim(*a.program)), a.note.value_or("")});
    } else if (a.type == "ensure_runtime") {
      if (!a.runtime) continue;
      emit(blueprint::EnsureRuntime{*a.runtime, a.min_version}, phase_or_install);
    } else if (a.type == "install_npm_package") {
      if (!a.package) continue;
      if (a.shim_name) {
        // Checked before the step is emitted. A refused name fails the entry and is not merely
        // dropped like an incomplete action.
        if (auto ok = runtime::validate_shim_name(*a.shim_name); !ok) {
          return std::unexpected(fmt::format("blueprint '{}': {}", entry.id, ok.error().message()));
        }
      }
      emit(blueprint::InstallNpmPackage{*a.package, a.version, a.global, a.shim_name}, phase_or_install);
    } else if (a.type == "download_asset") {
      // When both fields are given, dest wins over target_path.
      const std::optional<std::string> target = a.dest ? normalized(a.dest) : normalized(a.target_path);
      if (a.winget_id || a.msstore_id || a.vscode_extension_id) {
        // Installed by a store or an editor: nothing of ours is written.
        emit(blueprint::DownloadAsset{a.url.value_or(""), target.value_or(""), a.sha256, a.winget_id,
                                      a.msstore_id, a.vscode_extension_id, a.editor_cli},
             phase_or_install);
        continue;
      }
      if (!a.url || !target) continue;
      // An archive's target is a folder, so the step is pointed at a marker file inside it:
      // "~/tools/x/" with "zip" gives "${SANDBOX_HOME}/tools/x/.tv4-package.marker". That file is
      // also what the restore point covers.
      std::string dest = is_packaged_archive(a.archive_format)
                             ? fmt::format("{}/.tv4-package.marker", without_trailing_slashes(*target))
                             : *target;
      // Must come before the emit, which moves the text away.
      written_targets.add(dest);
      emit(blueprint::DownloadAsset{*a.url, std::move(dest), a.sha256, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt},
           phase_or_install);
    } else if (a.type == "sync_portable_bin") {
      if (a.binaries.empty() && !a.binary_name) continue;
      // The folder is target_dir, else dest_dir, else the sandbox's own bin folder.
      const std::string dir = a.target_dir ? normalize_target_path(*a.target_dir)
                              : a.dest_dir ? normalize_target_path(*a.dest_dir)
                                           : fmt::format("{}/.tv4/bin", kSandboxHome);
      // A non-empty list wins; binary_name is used only as a list of one when the list is empty.
      const std::vector<std::string> binaries =
          a.binaries.empty() ? std::vector<std::string>{*a.binary_name} : a.binaries;
      std::string record = fmt::format("{}/.tv4-portable-bins.json", without_trailing_slashes(dir));
      written_targets.add(record);
      // The action becomes a JSON patch that records the binaries' names and their source in the
      // chosen folder.
      PatchSet::Object fields{{"binaries", binaries}, {"source_path", a.source_path.value_or("sandbox_uv")}};
      emit(blueprint::PatchJsonc{std::move(record), PatchSet{std::move(fields)}}, phase_or_install);
    } else if (a.type == "patch_jsonc" || a.type == "patch_toml" || a.type == "patch_yaml") {
      if (!a.path) continue;
      std::string path = normalize_target_path(*a.path);
      // The path is collected before the branches below move it into their action.
      written_targets.add(path);
      if (a.type == "patch_jsonc") {
        emit(blueprint::PatchJsonc{std::move(path), patch_list(a)}, a.phase);
      } else if (a.type == "patch_toml") {
        emit(blueprint::PatchToml{std::move(path), patch_list(a)}, a.phase);
      } else {
        emit(blueprint::PatchYaml{std::move(path), patch_list(a)}, a.phase);
      }
    } else if (a.type == "write_template_file") {
      if (!a.path) continue;
      std::string path = normalize_target_path(*a.path);
      written_targets.add(path);
      std::string content;
      // Inline content wins over a template reference. With neither, the file is written with
      // empty content.
      if (a.content) {
        content = *a.content;
      } else if (a.template_rel) {
        auto it = templates.find(*a.template_rel);
        if (it == templates.end()) {
          return std::unexpected(
              fmt::format("blueprint '{}' references missing template '{}'", entry.id, *a.template_rel));
        }
        const RawTemplateEntry& t = it->second;
        // The listed digest is lower-cased first, so its letter case does not matter; an empty one
        // skips the comparison.
        if (!t.sha256.empty() && text::ascii_lower(t.sha256) != digest::sha256_hex(t.content_utf8)) {
          return std::unexpected(
              fmt::format("template '{}' sha256 mismatch in signed manifest", *a.template_rel));
        }
        content = t.content_utf8;
      }
      // Anything but the exact text "merge_section", an absent mode included, means overwrite. The
      // section takes the entry's id when none is named.
      std::string mode = a.mode == "merge_section" ? "merge_section" : "overwrite";
      emit(blueprint::WriteTemplateFile{std::move(path), std::move(content), std::move(mode),
                                        a.section_id.value_or(entry.id)},
           a.phase);
    }
    // Any other type is dropped.
  }

  // The doubled braces are fmt escapes for literal ones: an app with the id "demo" gives
  // "${SANDBOX_CONFIG}/calibrated/app/demo.json".
  std::string calibration = fmt::format("${{SANDBOX_CONFIG}}/calibrated/{}/{}.json", entry.kind, entry.id);
  written_targets.add(calibration);
  PatchSet::Object record{
      {"id", entry.id}, {"kind", entry.kind}, {"version", entry.version}, {"calibrated_by", "tv4-core"}};
  emit(blueprint::PatchJsonc{std::move(calibration), PatchSet{std::move(record)}},
       ActionPhase::InstallAndEnv);

  // Paths named by the entry come first, then the written ones not yet listed. The calibration
  // record is among them because it was added just above.
  for (const std::string& p : written_targets.items()) snapshot_targets.add(p);

  Blueprint out{entry.id,           entry.kind,       entry.version,        entry.title, entry.summary,
                entry.supported_os, entry.depends_on, entry.conflicts_with, {},          std::move(checks)};
  out.actions.reserve(emitted.size() + 1);
  // The backup has to precede each step that writes, otherwise it would save files already
  // changed.
  out.actions.push_back(
      {BlueprintActionKind{blueprint::BackupSnapshot{snapshot_targets.items()}}, ActionPhase::InstallAndEnv});
  for (BlueprintStep& step : emitted) out.actions.push_back(std::move(step));
  return out;
}

}  // namespace tv4::blueprints
