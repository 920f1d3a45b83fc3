/*
 * Builds the errors of the configuration editor and turns them into text. Each factory stores a
 * kind and its string arguments, and message() later picks a format by kind and reads the
 * arguments by position. The number and order of arguments in a factory must therefore match the
 * case for its kind, which the compiler does not check.
 */
#include "config_editor/error.hpp"

namespace tv4::config_editor {

// Keeps the original IoError beside its text, so the cause is not reduced to a string. The message
// has to be taken before e is moved from.
ConfigEditorError ConfigEditorError::io(fsio::IoError e) {
  ConfigEditorError out(Kind::Io, {e.message()});
  out.io_ = std::move(e);
  return out;
}
ConfigEditorError ConfigEditorError::sqlite(std::string text) { return {Kind::Sqlite, {std::move(text)}}; }
ConfigEditorError ConfigEditorError::json(std::string text) { return {Kind::Json, {std::move(text)}}; }
ConfigEditorError ConfigEditorError::jsonc_parse(std::string text) {
  return {Kind::JsoncParse, {std::move(text)}};
}
ConfigEditorError ConfigEditorError::toml_parse(std::string text) {
  return {Kind::TomlParse, {std::move(text)}};
}
ConfigEditorError ConfigEditorError::yaml_parse(std::string text) {
  return {Kind::YamlParse, {std::move(text)}};
}
ConfigEditorError ConfigEditorError::invalid_patch_path(std::string path) {
  return {Kind::InvalidPatchPath, {std::move(path)}};
}
ConfigEditorError ConfigEditorError::snapshot_not_found(std::string id) {
  return {Kind::SnapshotNotFound, {std::move(id)}};
}
// The id comes first and the path second, as message() prints them in that order.
ConfigEditorError ConfigEditorError::snapshot_file_missing(std::string id, std::string path) {
  return {Kind::SnapshotFileMissing, {std::move(id), std::move(path)}};
}
ConfigEditorError ConfigEditorError::invalid_digest(std::string text) {
  return {Kind::InvalidDigest, {std::move(text)}};
}
// All three arguments are strings, so a caller that swaps expected and actual still compiles but
// reports them the wrong way round.
ConfigEditorError ConfigEditorError::rollback_verification(std::string file, std::string expected,
                                                           std::string actual) {
  return {Kind::RollbackVerification, {std::move(file), std::move(expected), std::move(actual)}};
}

// Indexes the arguments without a bounds check, relying on the factories: one for most kinds, two
// for SnapshotFileMissing and three for RollbackVerification. A new kind needs both a factory and
// a case here.
std::string ConfigEditorError::message() const {
  const auto& a = args_;
  switch (kind_) {
    case Kind::Io: return fmt::format("io error: {}", a[0]);
    case Kind::Sqlite: return fmt::format("sqlite error: {}", a[0]);
    case Kind::Json: return fmt::format("json error: {}", a[0]);
    case Kind::JsoncParse: return fmt::format("jsonc parse error: {}", a[0]);
    case Kind::TomlParse: return fmt::format("toml parse error: {}", a[0]);
    case Kind::YamlParse: return fmt::format("yaml parse error: {}", a[0]);
    case Kind::InvalidPatchPath: return fmt::format("invalid patch path '{}'", a[0]);
    case Kind::SnapshotNotFound: return fmt::format("snapshot not found: {}", a[0]);
    case Kind::SnapshotFileMissing: return fmt::format("snapshot {} has no file '{}'", a[0], a[1]);
    case Kind::InvalidDigest:
      return fmt::format("not a SHA-256 digest of 64 lowercase hex characters: '{}'", a[0]);
    case Kind::RollbackVerification:
      return fmt::format("rollback sha256 verification failed for '{}': expected {}, got {}", a[0], a[1],
                         a[2]);
  }
  // Reached only for a kind without a case above, which then gives an empty message.
  return {};
}

}  // namespace tv4::config_editor
