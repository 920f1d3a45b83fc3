#include <fmt/format.h>
#include "text/text.hpp"

#include "blueprint/behaviours.hpp"
#include "blueprint/patches.hpp"
#include "config_editor/atomic_write.hpp"
#include "config_editor/json_patch.hpp"
#include "config_editor/patch_toml.hpp"
#include "config_editor/patch_yaml.hpp"
#include "config_editor/read_text.hpp"
#include "paths/paths.hpp"

namespace tv4::blueprint {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string without_bom(std::string text) {
  if (text.starts_with(kBom)) text.erase(0, kBom.size());
  return text;
}

template <class Patch>
ActionResult run_patch(const Patch& a, ActionRun& run, patch_merge::FileFormat format) {
  const std::string target = resolve_target_path(a.path, run.context.vars);
  const auto prepared = prepare_patches(a.patches, run.context);
  const auto result = apply_patches(target, prepared, run.context, format, touches_credentials(run.action));
  if (!result.entries.empty()) {
    std::expected<void, config_editor::ConfigEditorError> written;
    switch (format) {
      case patch_merge::FileFormat::Json: written = config_editor::patch_json(target, result.entries); break;
      case patch_merge::FileFormat::Toml: written = config_editor::patch_toml(target, result.entries); break;
      case patch_merge::FileFormat::Yaml: written = config_editor::patch_yaml(target, result.entries); break;
    }
    if (!written) return std::unexpected(BlueprintError(written.error()));
  }
  return patch_merge::summary_line(run.action.type_name(), target, result);
}

std::string trim_line_feeds(std::string_view s) {
  while (s.starts_with('\n')) s.remove_prefix(1);
  while (s.ends_with('\n')) s.remove_suffix(1);
  return std::string(s);
}

bool only_white_space(std::string_view s) { return text::is_blank(s); }

}  // namespace

ActionResult run_patch_jsonc(const PatchJsonc& a, ActionRun& run) {
  return run_patch(a, run, patch_merge::FileFormat::Json);
}
ActionResult run_patch_toml(const PatchToml& a, ActionRun& run) {
  return run_patch(a, run, patch_merge::FileFormat::Toml);
}
ActionResult run_patch_yaml(const PatchYaml& a, ActionRun& run) {
  return run_patch(a, run, patch_merge::FileFormat::Yaml);
}

// Merges the section between its markers into the old text.
std::string merge_template_section(std::string_view old_text, std::string_view section_id,
                                   std::string_view content) {
  const std::string begin = fmt::format("<!-- TV4:BEGIN:{} -->", section_id);
  const std::string end = fmt::format("<!-- TV4:END:{} -->", section_id);
  const std::string block = begin + "\n" + trim_line_feeds(content) + "\n" + end + "\n";
  const auto b = old_text.find(begin);
  if (b != std::string_view::npos) {
    const auto e = old_text.find(end, b + begin.size());
    if (e == std::string_view::npos) return std::string(old_text.substr(0, b)) + block;
    std::string_view after = old_text.substr(e + end.size());
    if (after.starts_with("\r\n")) {
      after.remove_prefix(2);
    } else if (after.starts_with('\n')) {
      after.remove_prefix(1);
    }
    return std::string(old_text.substr(0, b)) + block + std::string(after);
  }
  if (only_white_space(old_text)) return block;
  std::string out(old_text);
  if (!out.ends_with('\n')) out += '\n';
  out += '\n';
  out += block;
  return out;
}

ActionResult run_write_template_file(const WriteTemplateFile& a, ActionRun& run) {
  const fs::path target(resolve_target_path(a.path, run.context.vars));
  const std::string content = without_bom(paths::expand_placeholders(a.content, run.context.vars));
  std::string text;
  if (a.mode && *a.mode == "merge_section") {
    const std::string id = a.section_id ? *a.section_id : std::string(run.app_id);
    auto old = config_editor::read_utf8_file(target);
    if (!old) return std::unexpected(BlueprintError(old.error()));
    text = *old ? merge_template_section(without_bom(std::move(**old)), id, content)
                : merge_template_section("", id, content);
  } else {
    text = content;
  }
  if (auto saved = config_editor::save_text(target, text); !saved) {
    return std::unexpected(BlueprintError(saved.error()));
  }
  return fmt::format("write_template_file: wrote {}", target.string());
}

}  // namespace tv4::blueprint
