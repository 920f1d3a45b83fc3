#pragma once

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fsio/io_error.hpp"

namespace tv4::config_editor {

// The error of configuration editing, patching and restore points. Each kind
// displays one fixed message; `args` hold the values shown in it, in order.
class ConfigEditorError {
 public:
  enum class Kind {
    Io,
    Sqlite,
    Json,
    JsoncParse,
    TomlParse,
    YamlParse,
    InvalidPatchPath,
    SnapshotNotFound,
    SnapshotFileMissing,
    InvalidDigest,
    RollbackVerification,
  };

  static ConfigEditorError io(fsio::IoError e);
  static ConfigEditorError sqlite(std::string text);
  static ConfigEditorError json(std::string text);
  static ConfigEditorError jsonc_parse(std::string text);
  static ConfigEditorError toml_parse(std::string text);
  static ConfigEditorError yaml_parse(std::string text);
  static ConfigEditorError invalid_patch_path(std::string path);
  static ConfigEditorError snapshot_not_found(std::string id);
  static ConfigEditorError snapshot_file_missing(std::string id, std::string path);
  static ConfigEditorError invalid_digest(std::string text);
  static ConfigEditorError rollback_verification(std::string file, std::string expected, std::string actual);

  Kind kind() const { return kind_; }
  const std::vector<std::string>& args() const { return args_; }
  // Present for Kind::Io.
  const std::optional<fsio::IoError>& io_error() const { return io_; }
  std::string message() const;

  bool operator==(const ConfigEditorError&) const = default;

 private:
  ConfigEditorError(Kind kind, std::vector<std::string> args) : kind_(kind), args_(std::move(args)) {}

  Kind kind_;
  std::vector<std::string> args_;
  std::optional<fsio::IoError> io_;
};

inline std::ostream& operator<<(std::ostream& os, const ConfigEditorError& e) { return os << e.message(); }

}  // namespace tv4::config_editor

template <>
struct fmt::formatter<tv4::config_editor::ConfigEditorError> : fmt::formatter<std::string> {
  auto format(const tv4::config_editor::ConfigEditorError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
