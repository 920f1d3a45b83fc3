#include "blueprint/error.hpp"

namespace tv4::blueprint {

BlueprintError::BlueprintError(config_editor::ConfigEditorError e) : kind_(Kind::ConfigEditor) {
  cause_ = std::move(e);
}
BlueprintError::BlueprintError(runtime::RuntimeError e) : kind_(Kind::Runtime) { cause_ = std::move(e); }
BlueprintError::BlueprintError(fsio::IoError e) : kind_(Kind::Io) { cause_ = std::move(e); }

BlueprintError BlueprintError::signature_verification(std::string seal_error) {
  return {Kind::SignatureVerification, {std::move(seal_error)}};
}
BlueprintError BlueprintError::blueprint_yaml(std::string text) {
  return {Kind::BlueprintYaml, {std::move(text)}};
}
BlueprintError BlueprintError::blueprint_json(std::string text) {
  return {Kind::BlueprintJson, {std::move(text)}};
}
BlueprintError BlueprintError::conflict(std::string blueprint_id, std::string active_id) {
  return {Kind::Conflict, {std::move(blueprint_id), std::move(active_id)}};
}
BlueprintError BlueprintError::asset_download(std::string source, std::string reason) {
  return {Kind::AssetDownload, {std::move(source), std::move(reason)}};
}
BlueprintError BlueprintError::asset_sha256_mismatch(std::string file, std::string expected,
                                                     std::string actual) {
  return {Kind::AssetSha256Mismatch, {std::move(file), std::move(expected), std::move(actual)}};
}
BlueprintError BlueprintError::portable_binary_not_found(std::string binary_name) {
  return {Kind::PortableBinaryNotFound, {std::move(binary_name)}};
}
BlueprintError BlueprintError::npm_install_failed(std::string package_spec, std::int32_t exit_code,
                                                  std::string output) {
  BlueprintError e{Kind::NpmInstallFailed, {std::move(package_spec), std::move(output)}};
  e.exit_code_ = exit_code;
  return e;
}
BlueprintError BlueprintError::npm_install_stopped(std::string package_spec, std::string reason) {
  return {Kind::NpmInstallStopped, {std::move(package_spec), std::move(reason)}};
}
BlueprintError BlueprintError::runtime_unavailable(std::string needed, std::string found, std::string why) {
  return {Kind::RuntimeUnavailable, {std::move(needed), std::move(found), std::move(why)}};
}
BlueprintError BlueprintError::npm_install_not_started(std::string package_spec, std::string reason) {
  return {Kind::NpmInstallNotStarted, {std::move(package_spec), std::move(reason)}};
}

std::string BlueprintError::message() const {
  const auto& a = args_;
  switch (kind_) {
    case Kind::SignatureVerification: return fmt::format("signature verification failed: {}", a[0]);
    case Kind::BlueprintYaml: return fmt::format("blueprint yaml parse error: {}", a[0]);
    case Kind::BlueprintJson: return fmt::format("blueprint json parse error: {}", a[0]);
    case Kind::ConfigEditor: return fmt::format("config editor error: {}", config_editor_error()->message());
    case Kind::Runtime: return fmt::format("runtime execution error: {}", runtime_error()->message());
    case Kind::Io: return fmt::format("io error: {}", io_error()->message());
    case Kind::Conflict:
      return fmt::format("blueprint conflict: '{}' conflicts with active '{}'", a[0], a[1]);
    case Kind::AssetDownload: return fmt::format("asset download failed from '{}': {}", a[0], a[1]);
    case Kind::AssetSha256Mismatch:
      return fmt::format("asset sha256 mismatch for '{}': expected {}, got {}", a[0], a[1], a[2]);
    case Kind::PortableBinaryNotFound:
      return fmt::format("portable binary '{}' not found in sandbox or source path", a[0]);
    case Kind::NpmInstallFailed:
      return fmt::format("npm package installation failed for '{}' (exit={}): {}", a[0], exit_code_, a[1]);
    case Kind::NpmInstallStopped:
      return fmt::format(
          "npm install of '{}' was stopped: {}. Nothing was changed: the previous version, if any, "
          "is still installed",
          a[0], a[1]);
    case Kind::RuntimeUnavailable: return fmt::format("{}; {}; {}", a[0], a[1], a[2]);
    case Kind::NpmInstallNotStarted:
      return fmt::format("npm install of '{}' was not started: {}", a[0], a[1]);
  }
  return {};
}

}  // namespace tv4::blueprint
