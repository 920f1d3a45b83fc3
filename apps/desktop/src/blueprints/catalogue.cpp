#include "blueprints/catalogue.hpp"

#include "json/reader.hpp"

namespace tv4::blueprints {

namespace {

using json::Record;
using json::RecordError;
using json::Value;

// The first fault ends the read; it travels up as an exception to keep the
// readers below one line per member.
struct Fault {
  RecordError error;
};

template <class T>
T take(std::expected<T, RecordError> r) {
  if (!r) throw Fault{std::move(r.error())};
  return std::move(*r);
}

Record open(const Value& v, std::initializer_list<std::string_view> fields) {
  return take(Record::open(v, fields));
}

RawPatchItem read_patch_item(const Value& v) {
  Record r = open(v, {"pointer", "dotted_key", "path", "key", "value", "remove"});
  RawPatchItem out;
  out.pointer = take(r.optional_text("pointer"));
  out.dotted_key = take(r.optional_text("dotted_key"));
  out.path = take(r.optional_text("path"));
  out.key = take(r.optional_text("key"));
  if (const Value* value = r.find("value"); value && !value->is_null()) out.value = json::to_nlohmann(*value);
  out.remove = take(r.flag_or("remove", false));
  return out;
}

RawBlueprintAction read_action(const Value& v) {
  Record r = open(v, {"type",         "phase",
                      "paths",        "files",
                      "runtime",      "min_version",
                      "package",      "version",
                      "global",       "shim_name",
                      "url",          "winget_id",
                      "msstore_id",   "vscode_extension_id",
                      "editor_cli",   "dest",
                      "target_path",  "archive_format",
                      "sha256",       "binaries",
                      "binary_name",  "target_dir",
                      "dest_dir",     "source_path",
                      "path",         "patches",
                      "strip_keys",   "content",
                      "template_rel", "mode",
                      "section_id",   "os",
                      "linux_path",   "linux_paths",
                      "program",      "note"});
  RawBlueprintAction out;
  out.type = take(r.text("type"));
  if (auto phase = take(r.optional_choice("phase", {"install_and_env", "bind_api_credentials"}))) {
    out.phase = blueprint::parse_action_phase(*phase);
  }
  out.paths = take(r.text_list("paths"));
  out.files = take(r.text_list("files"));
  if (auto runtime = take(r.optional_choice("runtime", {"node", "uv", "mingit"}))) {
    out.runtime = runtime::parse_runtime_kind(*runtime);
  }
  struct Slot {
    std::string_view field;
    std::optional<std::string> RawBlueprintAction::*member;
  };
  static constexpr Slot kTexts[] = {
      {"min_version", &RawBlueprintAction::min_version},
      {"package", &RawBlueprintAction::package},
      {"version", &RawBlueprintAction::version},
      {"shim_name", &RawBlueprintAction::shim_name},
      {"url", &RawBlueprintAction::url},
      {"winget_id", &RawBlueprintAction::winget_id},
      {"msstore_id", &RawBlueprintAction::msstore_id},
      {"vscode_extension_id", &RawBlueprintAction::vscode_extension_id},
      {"editor_cli", &RawBlueprintAction::editor_cli},
      {"dest", &RawBlueprintAction::dest},
      {"target_path", &RawBlueprintAction::target_path},
      {"archive_format", &RawBlueprintAction::archive_format},
      {"sha256", &RawBlueprintAction::sha256},
      {"binary_name", &RawBlueprintAction::binary_name},
      {"target_dir", &RawBlueprintAction::target_dir},
      {"dest_dir", &RawBlueprintAction::dest_dir},
      {"source_path", &RawBlueprintAction::source_path},
      {"path", &RawBlueprintAction::path},
      {"content", &RawBlueprintAction::content},
      {"template_rel", &RawBlueprintAction::template_rel},
      {"mode", &RawBlueprintAction::mode},
      {"section_id", &RawBlueprintAction::section_id},
      {"linux_path", &RawBlueprintAction::linux_path},
      {"program", &RawBlueprintAction::program},
      {"note", &RawBlueprintAction::note},
  };
  for (const Slot& s : kTexts) out.*s.member = take(r.optional_text(s.field));
  out.global = take(r.optional_flag("global"));
  out.binaries = take(r.text_list("binaries"));
  for (const Value& item : take(r.list("patches")).get()) out.patches.push_back(read_patch_item(item));
  out.strip_keys = take(r.text_list("strip_keys"));
  out.os = take(r.text_list("os"));
  out.linux_paths = take(r.text_list("linux_paths"));
  return out;
}

RawBlueprintEntry read_entry(const Value& v) {
  Record r = open(v, {"id", "kind", "version", "title", "summary", "supported_os", "depends_on",
                      "conflicts_with", "actions"});
  RawBlueprintEntry out;
  out.id = take(r.text("id"));
  out.kind = take(r.text_or("kind", "app"));
  out.version = take(r.text_or("version", "2.1.0"));
  if (const Value* title = r.find("title")) out.title = json::to_nlohmann(*title);
  if (const Value* summary = r.find("summary"); summary && !summary->is_null()) {
    out.summary = json::to_nlohmann(*summary);
  }
  out.supported_os = take(r.text_list("supported_os"));
  out.depends_on = take(r.text_list("depends_on"));
  out.conflicts_with = take(r.text_list("conflicts_with"));
  for (const Value& item : take(r.list("actions")).get()) out.actions.push_back(read_action(item));
  return out;
}

RawTemplateEntry read_template(const Value& v) {
  Record r = open(v, {"content_utf8", "sha256"});
  return {take(r.text("content_utf8")), take(r.text_or("sha256", ""))};
}

RawSignedManifest read_manifest(const Value& v) {
  Record r = open(v, {"schema_version", "manifest_version", "key_id", "apps", "presets", "templates"});
  RawSignedManifest out;
  out.schema_version = take(r.text_or("schema_version", ""));
  out.manifest_version = take(r.text_or("manifest_version", ""));
  out.key_id = take(r.text_or("key_id", ""));
  for (const Value& item : take(r.list("apps")).get()) out.apps.push_back(read_entry(item));
  for (const Value& item : take(r.list("presets")).get()) out.presets.push_back(read_entry(item));
  for (const json::Member& m : take(r.map("templates")).get()) {
    out.templates.insert_or_assign(m.name, read_template(m.value));
  }
  return out;
}

}  // namespace

std::expected<RawSignedManifest, std::string> read_manifest_payload(std::string_view text) {
  auto value = json::parse(text, {.dialect = json::Dialect::Strict, .require_object = true});
  if (!value) return std::unexpected(value.error().message());
  try {
    return read_manifest(*value);
  } catch (const Fault& f) {
    return std::unexpected(f.error.located(text));
  }
}

}  // namespace tv4::blueprints
