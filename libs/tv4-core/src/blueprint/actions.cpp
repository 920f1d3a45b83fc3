#include "blueprint/actions.hpp"

namespace tv4::blueprint {

using ojson = nlohmann::ordered_json;

std::string_view action_phase_name(ActionPhase phase) {
  return phase == ActionPhase::InstallAndEnv ? "install_and_env" : "bind_api_credentials";
}

std::optional<ActionPhase> parse_action_phase(std::string_view name) {
  if (name == "install_and_env") return ActionPhase::InstallAndEnv;
  if (name == "bind_api_credentials") return ActionPhase::BindApiCredentials;
  return std::nullopt;
}

namespace {

template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Values inside a patch are core-built JSON: their object keys come out sorted.
ojson sorted_value(const nlohmann::json& v) { return ojson::parse(v.dump()); }

struct ToJson {
  ojson& out;
  void operator()(const BackupSnapshot& a) const { out["files"] = a.files; }
  void operator()(const EnsureRuntime& a) const {
    out["runtime"] = runtime_kind_name(a.runtime);
    out["min_version"] = opt(a.min_version);
  }
  void operator()(const InstallNpmPackage& a) const {
    out["package"] = a.package;
    out["version"] = opt(a.version);
    out["global"] = opt(a.global);
    out["shim_name"] = opt(a.shim_name);
  }
  void operator()(const DownloadAsset& a) const {
    out["url"] = a.url;
    out["dest"] = a.dest;
    out["sha256"] = opt(a.sha256);
    out["winget_id"] = opt(a.winget_id);
    out["msstore_id"] = opt(a.msstore_id);
    out["vscode_extension_id"] = opt(a.vscode_extension_id);
    out["editor_cli"] = opt(a.editor_cli);
  }
  void operator()(const SyncPortableBin& a) const {
    out["binary_name"] = a.binary_name;
    out["dest_dir"] = a.dest_dir;
    out["source_path"] = opt(a.source_path);
  }
  void operator()(const PatchJsonc& a) const { patch(a.path, a.patches); }
  void operator()(const PatchToml& a) const { patch(a.path, a.patches); }
  void operator()(const PatchYaml& a) const { patch(a.path, a.patches); }
  void operator()(const WriteTemplateFile& a) const {
    out["path"] = a.path;
    out["content"] = a.content;
    out["mode"] = opt(a.mode);
    out["section_id"] = opt(a.section_id);
  }
  void patch(const std::string& path, const PatchSet& patches) const {
    out["path"] = path;
    out["patches"] = patch_set_to_json(patches);
  }
};

struct TypeName {
  std::string_view operator()(const BackupSnapshot&) const { return "backup_snapshot"; }
  std::string_view operator()(const EnsureRuntime&) const { return "ensure_runtime"; }
  std::string_view operator()(const InstallNpmPackage&) const { return "install_npm_package"; }
  std::string_view operator()(const DownloadAsset&) const { return "download_asset"; }
  std::string_view operator()(const SyncPortableBin&) const { return "sync_portable_bin"; }
  std::string_view operator()(const PatchJsonc&) const { return "patch_jsonc"; }
  std::string_view operator()(const PatchToml&) const { return "patch_toml"; }
  std::string_view operator()(const PatchYaml&) const { return "patch_yaml"; }
  std::string_view operator()(const WriteTemplateFile&) const { return "write_template_file"; }
};

}  // namespace

ojson patch_set_to_json(const PatchSet& patches) {
  if (const auto* obj = std::get_if<PatchSet::Object>(&patches.entries)) {
    ojson out = ojson::object();
    for (const auto& [key, value] : *obj) out[key] = sorted_value(value);
    return out;
  }
  ojson out = ojson::array();
  for (const auto& item : std::get<PatchSet::List>(patches.entries)) {
    ojson entry = ojson::object();
    entry["path"] = item.path;
    entry["value"] = sorted_value(item.value);
    entry["remove"] = item.remove;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string_view BlueprintActionKind::type_name() const { return std::visit(TypeName{}, action); }

ojson BlueprintActionKind::to_json() const {
  ojson out = ojson::object();
  out["type"] = type_name();
  std::visit(ToJson{out}, action);
  return out;
}

ojson PlanStep::to_json() const {
  ojson out = ojson::object();
  out["step"] = step;
  out["action"] = action;
  out["label"] = label;
  return out;
}

ojson RunningStep::to_json() const {
  ojson out = ojson::object();
  out["step"] = step;
  out["action"] = action;
  out["status"] = status;
  out["detail"] = detail;
  return out;
}

ExecContext exec_context_new(std::filesystem::path sandbox_root) {
  ExecContext ctx;
  ctx.sandbox_root = std::move(sandbox_root);
  return ctx;
}

}  // namespace tv4::blueprint
