#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "config_editor/error.hpp"
#include "fsio/io_error.hpp"
#include "runtime/error.hpp"

namespace tv4::blueprint {

// The error of the blueprint executor. Wrapped errors keep their own message
// behind the wrapper's prefix.
class BlueprintError {
 public:
  enum class Kind {
    SignatureVerification,
    BlueprintYaml,
    BlueprintJson,
    ConfigEditor,
    Runtime,
    Io,
    Conflict,
    AssetDownload,
    AssetSha256Mismatch,
    PortableBinaryNotFound,
    NpmInstallFailed,
    NpmInstallStopped,
    RuntimeUnavailable,
    NpmInstallNotStarted,
  };

  // Implicit on purpose: an editor or runner error converts where the executor returns it.
  BlueprintError(config_editor::ConfigEditorError e);  // NOLINT
  BlueprintError(runtime::RuntimeError e);             // NOLINT
  BlueprintError(fsio::IoError e);                     // NOLINT

  static BlueprintError signature_verification(std::string seal_error);
  static BlueprintError blueprint_yaml(std::string text);
  static BlueprintError blueprint_json(std::string text);
  static BlueprintError conflict(std::string blueprint_id, std::string active_id);
  static BlueprintError asset_download(std::string source, std::string reason);
  static BlueprintError asset_sha256_mismatch(std::string file, std::string expected, std::string actual);
  static BlueprintError portable_binary_not_found(std::string binary_name);
  static BlueprintError npm_install_failed(std::string package_spec, std::int32_t exit_code,
                                           std::string output);
  static BlueprintError npm_install_stopped(std::string package_spec, std::string reason);
  // "Node.js 22.16 or newer is needed; found v20.20.2 at /usr/bin/node;
  // downloading one failed: ...": what is needed, what was found, and why
  // nothing better could be had.
  static BlueprintError runtime_unavailable(std::string needed, std::string found, std::string why);
  static BlueprintError npm_install_not_started(std::string package_spec, std::string reason);

  Kind kind() const { return kind_; }
  const std::vector<std::string>& args() const { return args_; }
  // NpmInstallFailed only.
  std::int32_t exit_code() const { return exit_code_; }
  const config_editor::ConfigEditorError* config_editor_error() const {
    return std::get_if<config_editor::ConfigEditorError>(&cause_);
  }
  const runtime::RuntimeError* runtime_error() const { return std::get_if<runtime::RuntimeError>(&cause_); }
  const fsio::IoError* io_error() const { return std::get_if<fsio::IoError>(&cause_); }
  std::string message() const;

  bool operator==(const BlueprintError&) const = default;

 private:
  BlueprintError(Kind kind, std::vector<std::string> args) : kind_(kind), args_(std::move(args)) {}

  Kind kind_;
  std::vector<std::string> args_;
  std::int32_t exit_code_ = 0;
  std::variant<std::monostate, config_editor::ConfigEditorError, runtime::RuntimeError, fsio::IoError> cause_;
};

inline std::ostream& operator<<(std::ostream& os, const BlueprintError& e) { return os << e.message(); }

}  // namespace tv4::blueprint

template <>
struct fmt::formatter<tv4::blueprint::BlueprintError> : fmt::formatter<std::string> {
  auto format(const tv4::blueprint::BlueprintError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
